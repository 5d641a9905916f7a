#pragma once

#include <QString>
#include <QStringList>

#include "provider/network_command.h"

namespace tovani::provider {

// Runs iproute2's `ip` from a fixed system path (the provider may hold network
// privilege, so PATH is not consulted).
struct IpCommand {
    using Outcome = NetworkCommand::Outcome;

    // The `ip` program; empty when none is installed.
    static QString program();
    // Whether this network namespace has IPv6 (`ip -6` fails without it).
    static bool ipv6Available();
    static Outcome run(const QStringList& arguments);
    // Runs `lines` (one `ip` command each, without the program's name) in one
    // process for one address family ("-4" or "-6"). It stops at the first
    // failure, unless `force`: then every line runs and failures are ignored.
    static Outcome batch(const QString& family, const QStringList& lines, bool force = false);
};

} // namespace tovani::provider
