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

    // `value` as an argument ip takes for that very number whatever names the
    // administrator gave numbers (/etc/iproute2/rt_tables, rt_protos): ip looks
    // a table or protocol up by name before it reads a number, so "116" may
    // mean another protocol; no name holds a space, and ip reads a number
    // past a leading one. Every number of a table, protocol, priority or mark
    // the tunnel writes is spelled so.
    static QString number(quint32 value);
    // The same inside a line of a batch, quoted as ip splits its lines.
    static QString numberInLine(quint32 value);
};

} // namespace tovani::provider
