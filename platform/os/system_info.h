#pragma once

#include <QString>

namespace tovani::platform {

// The machine's product name as its firmware reports it (for example
// "MacBookPro18,3" or "ThinkPad X1 Carbon Gen 9"), trimmed; the empty text when
// the firmware gives none. `dmiFolder` is where the kernel publishes the
// firmware's identification table.
QString systemModelName(const QString& dmiFolder = QStringLiteral("/sys/class/dmi/id"));

} // namespace tovani::platform
