/*
 * Starts a program in a session of its own and returns its process id without waiting for it to
 * end. outputFor picks where the output goes, SpawnSetup describes the child's signals, folder and
 * descriptors, and posix_spawnp starts it. A background thread then waits for the child and
 * reports its exit code.
 */
#include "platform/os/detached_process.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/os/journal_stream.h"
#include "platform/os/unique_fd.h"

extern char** environ;

namespace tovani::platform {

namespace {

// Owns the two posix_spawn objects, which must be destroyed exactly once; hence no copying. It has
// to outlive the posix_spawnp call that reads them.
class SpawnSetup {
public:
    // `output` is the child's output and errors, or /dev/null when invalid.
    SpawnSetup(const QByteArray& workingFolder, int output) {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // A blocked signal mask and ignored signals would otherwise be inherited through exec. The
        // child starts with nothing blocked and default handling, in a new session apart from the
        // caller's terminal.
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addchdir_np(&actions_, workingFolder.constData());
        if (output >= 0) {
            // File actions run in the order they are added. The copies onto 1 and 2 must precede
            // the closing of everything from 3 up, which also closes `output` itself. A copy made
            // by dup2 does not carry close-on-exec, so it stays open in the program.
            posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Nothing else this process holds open reaches the child: a launcher's
        // pipe it kept would stay open as long as the child runs.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
};

// Where `program`'s output goes, kept clear of the standard descriptors it
// is copied onto (a process started with them closed gets it as one).
UniqueFd outputFor(const QString& program, const DetachedProcessOptions& options) {
    using Output = DetachedProcessOptions::Output;
    UniqueFd stream;
    if (options.output == Output::journal) {
        stream = openJournalStream(QFileInfo(program).fileName());
    } else if (options.output == Output::file) {
        // A failed open yields -1, which SpawnSetup turns into /dev/null: the program still
        // starts, but without a log. Appending keeps the output of earlier runs, and a log path
        // that is itself a symbolic link is refused.
        stream.reset(::open(QFile::encodeName(options.logFile).constData(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (stream.get() >= 0 && stream.get() <= STDERR_FILENO) {
        // With standard output closed, the stream may have landed on 1; the duplicate gets the
        // lowest free number from 3 up.
        stream.reset(::fcntl(stream.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    return stream;
}

} // namespace

std::optional<qint64> startDetachedProcess(const QString& program, const QStringList& arguments,
                                           const QString& workingFolder,
                                           DetachedProcessOptions options) {
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded;
    encoded.reserve(arguments.size() + 1);
    encoded.push_back(path);
    for (const QString& argument : arguments) {
        encoded.push_back(argument.toLocal8Bit());
    }
    // These pointers lead into `encoded`, which must not change or go away before the spawn. For
    // the one argument "--clean-up", argv is the program path, "--clean-up" and the closing null.
    std::vector<char*> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray& argument : encoded) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const auto output = outputFor(program, options);
    const SpawnSetup setup(QFile::encodeName(workingFolder), output.get());
    pid_t pid = 0;
    // A program name without a slash is searched for in PATH. On failure no thread is started, so
    // onExit is not called.
    if (posix_spawnp(&pid, path.constData(), setup.actions(), setup.attributes(), argv.data(),
                     environ) != 0) {
        return std::nullopt;
    }
    // Waiting collects the child, which would otherwise stay a zombie while this process runs.
    // onExit is called on this thread, not the caller's, and for a short-lived program possibly
    // before this function has returned.
    std::thread([pid, onExit = std::move(options.onExit)] {
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = ::waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
        }
        if (onExit) {
            // An exit with status 3 reports 3; a child killed by a signal, or a failed wait,
            // reports -1.
            onExit(reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }).detach();
    return qint64(pid);
}

} // namespace tovani::platform
