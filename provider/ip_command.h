#pragma once

#include <QString>
#include <QStringList>

namespace tovani::provider {

// Runs iproute2's `ip` with an argument list (never through a shell), from a
// fixed system path (the provider may hold network privilege, so PATH is not
// consulted), handing the privilege on to it.
struct IpCommand {
    struct Outcome {
        bool ok = false;
        QString output;
        // What went wrong, from the program's error output.
        QString problem;
    };

    // The `ip` program; empty when none is installed.
    static QString program();
    static Outcome run(const QStringList& arguments);
};

} // namespace tovani::provider
