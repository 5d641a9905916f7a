#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tovani::provider {

// Runs a system network program (iproute2, nftables) from a fixed path with an
// argument list, never through a shell, with an environment of its own and the
// provider's network privilege handed on to it. `input` goes to its standard
// input, which is then closed.
struct NetworkCommand {
    struct Outcome {
        bool ok = false;
        QString output;
        // What went wrong, from the program's error output.
        QString problem;
    };

    static Outcome run(const QString& program, const QStringList& arguments,
                       const QByteArray& input = {});
};

} // namespace tovani::provider
