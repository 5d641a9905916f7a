#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tovani::provider {

// Runs a system network program (iproute2, nftables) from a fixed path with an
// argument list, never through a shell, with an environment of its own and the
// provider's network privilege handed on to it.
struct NetworkCommand {
    struct Outcome {
        bool ok = false;
        QString output;
        // What went wrong, from the program's error output.
        QString problem;
    };

    static Outcome run(const QString& program, const QStringList& arguments);
    // Runs `program` with `lines` on its standard input, one command a line
    // (`ip -batch -`, `nft -f -`). A line holding a control character, a line
    // break among them, is refused and nothing runs: no value put into a line
    // can start a command of its own.
    static Outcome script(const QString& program, const QStringList& arguments,
                          const QStringList& lines);
};

} // namespace tovani::provider
