#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

namespace tovani::testing {

// Runs the current test again in a child process, started as `launcher` with
// `launcherArguments` followed by this test program (or as this test program
// itself when `launcher` is empty), with `marker` set in its environment so
// the copy knows it is the one to do the work; checks that the copy ran the
// test and passed it (a copy that skipped proves nothing).
inline void rerunCurrentTest(const QString& launcher, const QStringList& launcherArguments,
                             const char* marker, std::chrono::milliseconds timeout) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = QCoreApplication::applicationFilePath();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()));
    if (launcher.isEmpty()) {
        child.start(program, {filter});
    } else {
        child.start(launcher, launcherArguments + QStringList{program, filter});
    }
    ASSERT_TRUE(child.waitForFinished(int(timeout.count()))) << "the copy of the test did not end";
    QString output = QString::fromUtf8(child.readAll());
    const bool passed = output.contains(QStringLiteral("[  PASSED  ] 1 test"));
    const QString skipMark = QStringLiteral("[  SKIPPED ]");
    const bool skipped = output.contains(skipMark);
    // ctest reads gtest's skip mark anywhere in the output as a skip, so a
    // failure here must not print it: neither in the checks nor the copy's lines.
    output.replace(skipMark, QStringLiteral("[ copy skipped ]"));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(passed && !skipped) << output.toStdString();
}

// Set for the copy of a test that runs in a process of its own.
inline constexpr auto kOwnProcessMarker = "TOVANI_TEST_OWN_PROCESS";

// Whether this process is that copy. A test that looks at what the process
// has loaded (libraries, registered types) does its work only there, where
// no other test ran before it.
inline bool isOwnProcessCopy() {
    return qEnvironmentVariableIsSet(kOwnProcessMarker);
}

// Runs the current test again, alone, in a new process of this test program
// and checks that the copy passed.
inline void rerunInOwnProcess() {
    using namespace std::chrono_literals;
    rerunCurrentTest(QString(), {}, kOwnProcessMarker, 60s);
}

// Set for the copy of a test that runs inside a keyring of its own.
inline constexpr auto kPrivateKeyringMarker = "TOVANI_TEST_PRIVATE_KEYRING";

// Whether this process is that copy. Tests that would read, delete or lock
// other tests' items on the shared keyring do their work only there.
inline bool isPrivateKeyringCopy() {
    return qEnvironmentVariableIsSet(kPrivateKeyringMarker);
}

// Runs the current test again inside a throw-away keyring of its own
// (scripts/with-keyring.sh) and checks that the copy passed.
inline void rerunInPrivateKeyring() {
    using namespace std::chrono_literals;
    const QString script = QStringLiteral(TOVANI_SOURCE_DIR "/scripts/with-keyring.sh");
    ASSERT_TRUE(QFileInfo::exists(script)) << script.toStdString();
    rerunCurrentTest(script, {}, kPrivateKeyringMarker, 60s);
}

} // namespace tovani::testing
