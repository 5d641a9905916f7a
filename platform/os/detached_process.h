#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tovani::platform {

struct DetachedProcessOptions {
    // Where the child's output and errors go. Its input is /dev/null either
    // way, and it gets no other descriptor of this process: the child never
    // holds this process's terminal or pipe, which it would keep open long
    // after this process ended.
    enum class Output {
        // The journal, under the program's file name; /dev/null where no journal runs.
        journal,
        // /dev/null: what it prints may carry its arguments.
        discard,
        // Appended to `logFile`, made readable by this user only.
        file,
    };
    Output output = Output::journal;
    QString logFile;
    // Called once, on the background thread that collects the child, with its
    // exit code, or -1 when a signal ended it.
    std::function<void(int exitCode)> onExit;

    // To `file` when one is named, else to the journal.
    static DetachedProcessOptions loggingTo(const QString& file) {
        DetachedProcessOptions options;
        if (!file.isEmpty()) {
            options.output = Output::file;
            options.logFile = file;
        }
        return options;
    }
};

// Starts `program` with `arguments` in `workingFolder`, in a session and with
// standard streams of its own so that it outlives this process and whatever
// this process was started under, and gives its pid; nothing when it
// could not be started. The call returns as soon as the child has run its
// program: the child shares the caller's memory until then instead of copying
// it, so it costs about the same in a large process as in a small one. A
// background thread collects the child's exit status, so an ended child never
// lingers as a zombie that still answers to its pid.
std::optional<qint64> startDetachedProcess(const QString& program, const QStringList& arguments,
                                           const QString& workingFolder,
                                           DetachedProcessOptions options = {});

} // namespace tovani::platform
