#pragma once

#include <QString>

#include "platform/os/unique_fd.h"

namespace tovani::platform {

// Where the system journal takes a program's output as a stream.
inline constexpr auto kJournalStreamSocket = "/run/systemd/journal/stdout";

// A stream into the journal whose lines are logged under `identifier` at the
// informational level, to hand a started program as its output and errors;
// an invalid descriptor when no journal listens at `socketPath`. The
// descriptor closes on exec.
UniqueFd openJournalStream(const QString& identifier,
                           const QString& socketPath = QString::fromLatin1(kJournalStreamSocket));

} // namespace tovani::platform
