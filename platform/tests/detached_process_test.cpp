#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <functional>
#include <unistd.h>
#include <vector>

#include "platform/os/detached_process.h"
#include "platform/os/inherited_descriptors.h"
#include "platform/os/journal_stream.h"
#include "platform/os/unique_fd.h"
#include "testsupport/run_sync.h"

using tovani::platform::openJournalStream;
using tovani::platform::startDetachedProcess;
using tovani::platform::UniqueFd;
using tovani::testing::waitUntil;

namespace {

bool answers(qint64 pid) {
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Set, to the file its helper writes its pid to, in the copy of this test
// program that acts as a launcher.
constexpr auto kLauncherMarker = "TOVANI_TEST_LAUNCHER_PID_FILE";

// A program run with a pipe as its output and errors, as under `run.sh | tee`.
struct UnderPipe {
    UniqueFd readEnd;
    int exitCode = -1;
};

UnderPipe runUnderPipe(const QStringList& command, const QByteArray& pidFile) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    UnderPipe run{UniqueFd(ends[0])};
    UniqueFd writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    std::vector<QByteArray> encoded;
    for (const auto& part : command) {
        encoded.push_back(QFile::encodeName(part));
    }
    std::vector<char*> argv;
    for (auto& part : encoded) {
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);
    const QByteArray marker = QByteArray(kLauncherMarker) + '=' + pidFile;
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(marker.constData()));
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    int status = 0;
    if (started == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

// Reads what is in the pipe; true when every writer has closed it, false
// while someone still holds it open.
bool closedByEveryWriter(int readEnd, QByteArray* output) {
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    while (true) {
        const auto count = ::read(readEnd, buffer, sizeof(buffer));
        if (count > 0) {
            output->append(buffer, count);
        } else if (count == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

// The launcher decides a provider is gone when its pid stops answering, so an
// ended child must be collected rather than left as a zombie.
TEST(DetachedProcess, AnEndedChildStopsAnsweringToItsPid) {
    const auto pid = startDetachedProcess(QStringLiteral("/bin/true"), {}, QStringLiteral("/"));
    ASSERT_TRUE(pid);
    EXPECT_TRUE(waitUntil([&] { return !answers(*pid); }));
}

TEST(DetachedProcess, RunsInItsOwnSessionWithTheArgumentsAndFolderGiven) {
    QTemporaryDir folder;
    const QString out = folder.filePath(QStringLiteral("out"));
    const auto pid = startDetachedProcess(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("echo \"$1 $(pwd) $(cut -d' ' -f6 /proc/$$/stat)\" > \"$2\""),
         QStringLiteral("sh"), QStringLiteral("a b;$(x)"), out},
        folder.path());
    ASSERT_TRUE(pid);
    ASSERT_TRUE(waitUntil([&] { return !answers(*pid); }));
    const QList<QByteArray> fields = readFile(out).trimmed().split(' ');
    ASSERT_EQ(fields.size(), 4) << readFile(out).toStdString();
    EXPECT_EQ(fields[0] + ' ' + fields[1], "a b;$(x)");
    EXPECT_EQ(QString::fromLocal8Bit(fields[2]), folder.path());
    EXPECT_EQ(fields[3].toLongLong(), *pid);
}

TEST(DetachedProcess, AProgramThatCannotRunGivesNothing) {
    EXPECT_FALSE(startDetachedProcess(QStringLiteral("/nonexistent/tovani-program"), {},
                                      QStringLiteral("/")));
    QTemporaryDir folder;
    const QString notExecutable = folder.filePath(QStringLiteral("plain"));
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    EXPECT_FALSE(startDetachedProcess(notExecutable, {}, QStringLiteral("/")));
}

// A tunnel provider outlives the app and the script that started it; it must
// not hold their terminal or pipe open, or `run.sh | tee run.log` never ends.
TEST(DetachedProcess, AHelperHoldsNoneOfItsLaunchersStreams) {
    const auto helper =
        QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    QStringLiteral("echo $$ > \"$1\"; exec sleep 60"), QStringLiteral("sh")};
    if (const auto pidFile = qEnvironmentVariable(kLauncherMarker); !pidFile.isEmpty()) {
        // The launcher: starts the helper and ends.
        ASSERT_TRUE(startDetachedProcess(helper[0], helper.mid(1) + QStringList{pidFile},
                                         QStringLiteral("/")));
        return;
    }
    const struct {
        const char* name;
        QStringList launcher;
        bool closed;
    } cases[] = {
        {"a helper started detached",
         {QCoreApplication::applicationFilePath(),
          QStringLiteral("--gtest_filter=DetachedProcess.AHelperHoldsNoneOfItsLaunchersStreams")},
         true},
        // The check sees a helper that kept the launcher's streams.
        {"a shell's background job",
         {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
          QStringLiteral("sleep 60 & echo $! > \"$%1\"").arg(QString::fromLatin1(kLauncherMarker))},
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        QTemporaryDir folder;
        const auto pidFile = folder.filePath(QStringLiteral("helper.pid"));
        const auto run = runUnderPipe(entry.launcher, QFile::encodeName(pidFile));
        ASSERT_GE(run.readEnd.get(), 0);
        EXPECT_EQ(run.exitCode, 0);
        ASSERT_TRUE(waitUntil([&] { return readFile(pidFile).trimmed().toLongLong() > 0; }));
        const auto helperPid = readFile(pidFile).trimmed().toLongLong();
        EXPECT_TRUE(answers(helperPid)) << "the helper outlives its launcher";
        QByteArray output;
        EXPECT_EQ(closedByEveryWriter(run.readEnd.get(), &output), entry.closed)
            << output.toStdString();
        if (entry.closed) {
            EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        }
        ::kill(pid_t(helperPid), SIGKILL);
    }
}

// A descriptor the app holds without close-on-exec (a launcher's pipe, one a
// library opened) stays with the app: once the app's copy is closed, the
// pipe's reader sees its end while the helper still runs.
TEST(DetachedProcess, AHelperHoldsNoneOfTheAppsOtherDescriptors) {
    const auto sleeper = QStringLiteral("/bin/sleep");
    const struct {
        const char* name;
        std::function<qint64(QProcess&)> start;
        bool closed;
    } cases[] = {
        {"a helper started detached",
         [&](QProcess&) {
             return startDetachedProcess(sleeper, {QStringLiteral("60")}, QStringLiteral("/"))
                 .value_or(0);
         },
         true},
        {"a program whose child marks them before the exec",
         [&](QProcess& process) {
             process.setChildProcessModifier(
                 [] { tovani::platform::closeInheritedDescriptorsAtExec(); });
             process.start(sleeper, {QStringLiteral("60")});
             return process.waitForStarted() ? process.processId() : 0;
         },
         true},
        // The check sees a program that kept the descriptor.
        {"a program started as it comes",
         [&](QProcess& process) {
             process.start(sleeper, {QStringLiteral("60")});
             return process.waitForStarted() ? process.processId() : 0;
         },
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        const UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        QProcess process;
        const auto pid = entry.start(process);
        ASSERT_GT(pid, 0);
        writeEnd.reset();
        EXPECT_TRUE(answers(pid)) << "the helper runs";
        QByteArray output;
        EXPECT_EQ(closedByEveryWriter(readEnd.get(), &output), entry.closed);
        ::kill(pid_t(pid), SIGKILL);
        process.waitForFinished();
    }
}

TEST(DetachedProcess, TheJournalStreamNamesItsProgram) {
    QTemporaryDir folder;
    QLocalServer journal;
    journal.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(journal.listen(folder.filePath(QStringLiteral("stdout"))));
    const auto stream =
        openJournalStream(QStringLiteral("tovani\ntunnel"), journal.fullServerName());
    ASSERT_GE(stream.get(), 0);
    EXPECT_EQ(::fcntl(stream.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(stream.get(), "a line\n", 7), 7);
    ASSERT_TRUE(journal.waitForNewConnection(5000));
    auto* accepted = journal.nextPendingConnection();
    QByteArray received;
    ASSERT_TRUE(waitUntil([&] {
        received += accepted->readAll();
        return received.endsWith("a line\n");
    }));
    // Name, no unit, informational, no level prefix, no syslog, kernel log or console.
    EXPECT_EQ(received, "tovani tunnel\n\n6\n0\n0\n0\n0\na line\n");

    EXPECT_LT(openJournalStream(QStringLiteral("tovani-tunnel"),
                                folder.filePath(QStringLiteral("no-journal")))
                  .get(),
              0);
}
