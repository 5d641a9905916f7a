#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "platform/os/detached_process.h"
#include "testsupport/run_sync.h"

using tovani::platform::startDetachedProcess;
using tovani::testing::waitUntil;

namespace {

bool answers(qint64 pid) {
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
