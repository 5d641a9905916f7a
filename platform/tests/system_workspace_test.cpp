#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/desktop/system_workspace.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"

using tovani::platform::SystemWorkspace;
using tovani::testing::waitUntil;

TEST(SystemWorkspace, WithoutABusThereAreNoWakeEventsAndNoFailure) {
    SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")));
    int wakes = 0;
    QObject::connect(&workspace, &SystemWorkspace::didWake, [&] { ++wakes; });
    EXPECT_FALSE(waitUntil([&] { return wakes > 0; }, std::chrono::milliseconds(50)));
}

TEST(SystemWorkspace, WakesOnlyWhenLogindSaysSleepEnded) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        GTEST_SKIP() << "no session bus";
    }
    // A stand-in for logind on the session bus, on its own connection.
    auto login = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                               QStringLiteral("login1-stand-in"));
    ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
    auto forger =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login1-forger"));

    SystemWorkspace workspace(bus);
    int wakes = 0;
    QObject::connect(&workspace, &SystemWorkspace::didWake, [&] { ++wakes; });
    const auto prepare = [](bool sleeping) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        return signal;
    };
    ASSERT_TRUE(login.send(prepare(true)));
    ASSERT_TRUE(forger.send(prepare(false)));
    ASSERT_TRUE(login.send(prepare(false)));
    EXPECT_TRUE(waitUntil([&] { return wakes == 1; }));
    EXPECT_FALSE(waitUntil([&] { return wakes > 1; }, std::chrono::milliseconds(200)))
        << "only logind's own signal counts";

    login.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("login1-stand-in"));
    QDBusConnection::disconnectFromBus(QStringLiteral("login1-forger"));
}

namespace {

using tovani::platform::VirtualClock;
using tovani::testing::LogCapture;
using tovani::testing::runSync;
using tovani::testing::secretForms;

// A support e-mail's details, as they reach a mailto link.
const QString kBody = QStringLiteral("Account: acct-7f3e (email)\nGeo: DE Berlin");

QUrl mailLink() {
    return QUrl(QStringLiteral("mailto:support@tovani.app?subject=Tovani%20Linux&body=") +
                QString::fromLatin1(QUrl::toPercentEncoding(kBody)));
}

// A PATH of one folder (so scripts name other programs by their path), with
// an xdg-open that runs `script` (after recording
// its arguments and pid, and complaining about the URL on stderr as the real
// one does) or none at all; the old PATH comes back at the end.
class SystemWorkspaceOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        savedPath = qgetenv("PATH");
        qputenv("PATH", folder.path().toLocal8Bit());
        LogCapture::clear();
        previousHandler = qInstallMessageHandler(&LogCapture::handler);
    }
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        qputenv("PATH", savedPath);
    }

    void installOpener(const QString& script) {
        QFile opener(folder.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write(QStringLiteral("#!/bin/sh\n"
                                    "printf '%s\\n' \"$#\" \"$@\" > '%1/arguments'\n"
                                    "echo $$ > '%1/pid'\n"
                                    "echo \"xdg-open: no method available for opening '$1'\" >&2\n")
                         .arg(folder.path())
                         .toUtf8() +
                     script.toUtf8() + '\n');
        opener.close();
        ASSERT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner));
    }
    QByteArray read(const QString& name) const {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }
    // Whether any log line carries the body in any of its forms.
    static bool logNamesTheBody() {
        const QStringList lines = LogCapture::lines();
        for (const QString& line : lines) {
            for (const QString& form : secretForms(kBody)) {
                if (line.contains(form)) {
                    return true;
                }
            }
            if (line.contains(QStringLiteral("acct-7f3e")) ||
                line.contains(QStringLiteral("Berlin"))) {
                return true;
            }
        }
        return false;
    }

    QTemporaryDir folder;
    QByteArray savedPath;
    QtMessageHandler previousHandler = nullptr;
    VirtualClock clock;
};

// What xdg-open answers decides the outcome; it gets the URL as its one
// argument, exactly as encoded.
TEST_F(SystemWorkspaceOpen, XdgOpensAnswerDecides) {
    const struct {
        const char* what;
        const char* script;
        bool opened;
    } rows[] = {
        {"a handler took it", "exit 0", true},
        {"no program for the scheme", "exit 3", false},
        {"the handler failed", "exit 4", false},
        {"killed", "kill -9 $$", false},
    };
    for (const auto& row : rows) {
        QFile::remove(folder.filePath(QStringLiteral("arguments")));
        installOpener(QString::fromLatin1(row.script));
        SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")), clock);
        const QUrl url(QStringLiteral("https://tovani.app/terms/?a=b%20c&d=%26"));
        EXPECT_EQ(runSync(workspace.openURL(url)), std::optional(row.opened)) << row.what;
        EXPECT_EQ(read(QStringLiteral("arguments")), "1\n" + url.toEncoded()) << row.what;
    }
}

// xdg-open may run a browser in its place and return only when it ends: one
// still running after the start time has found a handler.
TEST_F(SystemWorkspaceOpen, AnOpenerStillRunningAfterTheStartTimeHasTakenTheURL) {
    installOpener(QStringLiteral("exec /bin/sleep 60"));
    SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")), clock);
    std::optional<bool> opened;
    const auto watch = [&]() -> QCoro::Task<> {
        opened = co_await workspace.openURL(QUrl(QStringLiteral("https://tovani.app/")));
    };
    auto task = watch();
    ASSERT_TRUE(waitUntil([&] { return !read(QStringLiteral("pid")).isEmpty(); }));
    clock.advance(SystemWorkspace::kHandlerStartTime - std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    EXPECT_FALSE(opened);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitUntil([&] { return opened.has_value(); }));
    EXPECT_EQ(opened, std::optional(true));
    if (const auto pid = read(QStringLiteral("pid")).toLongLong(); pid > 1) {
        ::kill(pid_t(pid), SIGKILL);
    }
}

// Without xdg-open a mail link has no program and a web link none in a
// process without a GUI; nothing is started.
TEST_F(SystemWorkspaceOpen, WithoutXdgOpenNothingOpens) {
    SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")), clock);
    EXPECT_EQ(runSync(workspace.openURL(mailLink())), std::optional(false));
    EXPECT_EQ(runSync(workspace.openURL(QUrl(QStringLiteral("https://tovani.app/")))),
              std::optional(false));
    EXPECT_TRUE(read(QStringLiteral("pid")).isEmpty());
}

// A support e-mail that cannot be sent leaves its details neither in the log
// nor on stderr, where xdg-open's own complaint would have put them.
TEST_F(SystemWorkspaceOpen, AMailLinkThatFailsReachesNeitherTheLogNorStderr) {
    const QString errors = folder.filePath(QStringLiteral("stderr"));
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    const int capture = ::open(QFile::encodeName(errors).constData(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    ::dup2(capture, STDERR_FILENO);
    ::close(capture);

    std::optional<bool> withOpener;
    std::optional<bool> withoutOpener;
    {
        SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")), clock);
        withoutOpener = runSync(workspace.openURL(mailLink()));
        installOpener(QStringLiteral("exit 3"));
        withOpener = runSync(workspace.openURL(mailLink()));
    }
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);

    EXPECT_EQ(withoutOpener, std::optional(false));
    EXPECT_EQ(withOpener, std::optional(false));
    EXPECT_TRUE(read(QStringLiteral("arguments")).contains("acct-7f3e"))
        << "the opener got the body";
    EXPECT_FALSE(logNamesTheBody()) << qPrintable(LogCapture::lines().join(u'\n'));
    QFile written(errors);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_FALSE(text.contains("acct-7f3e") || text.contains("Berlin") ||
                 text.contains(QUrl::toPercentEncoding(kBody)))
        << text.toStdString();
    EXPECT_TRUE(LogCapture::lines().join(u'\n').contains(QStringLiteral("mailto")))
        << "the failure is logged by its scheme";
}

} // namespace
