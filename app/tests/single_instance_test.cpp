/*
 * Runs SingleInstance over local sockets in a temporary folder, with the primary and the later
 * launch in one process. The first instance claims the folder and becomes primary; a second one,
 * or a bare socket, then sends it text lines, and Heard records the signals they cause. The
 * signals arrive through the event loop, so a test checks them after waitFor has run it.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/shell/single_instance.h"

namespace tovani::app {
namespace {

// What an instance heard from later launches.
struct Heard {
    // The lambdas hold this, so a Heard has to stay where it was built: a copy would have its own
    // counts and hear nothing.
    explicit Heard(SingleInstance& instance) {
        QObject::connect(&instance, &SingleInstance::activateRequested, [this] { ++activations; });
        QObject::connect(&instance, &SingleInstance::urlReceived,
                         [this](const QString& text) { urls << text; });
    }
    int activations = 0;
    QStringList urls;
};

bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(3000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Asked once more, since the condition may have come true in the very round that used up the 3
    // s.
    return done();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Socket paths must stay short.
    QTemporaryDir runtime{QStringLiteral("/tmp/tvn-XXXXXX")};
    QString folder() const { return runtime.filePath(QStringLiteral("tovani")); }
};

TEST_F(SingleInstanceTest, ALaterLaunchForwardsActivateAndTheURLTextUnchanged) {
    SingleInstance first(folder());
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    Heard heard(first);

    // Scheme and host as typed: nothing on the way may lower-case them.
    const QStringList given{QStringLiteral("TOVANI://Connect?x=%41 B"),
                            QStringLiteral("tovani://connect")};
    SingleInstance second(folder());
    EXPECT_EQ(second.claim(given), SingleInstance::Role::forwarded);

    ASSERT_TRUE(waitFor([&] { return heard.urls.size() == 2; }));
    // One activation for the launch, not one for each of its two URLs.
    EXPECT_EQ(heard.activations, 1);
    EXPECT_EQ(heard.urls.at(0), given.at(0));
    EXPECT_EQ(heard.urls.at(1), given.at(1));

    // The folder is the user's alone.
    struct stat info {};
    // st_mode holds the file type as well, so the mask keeps just the permission bits.
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsTakenOver) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // A plain file under the socket's name: nothing listens on it, so it must not pass for a
        // running primary.
        QFile stale(QDir(folder()).filePath(QStringLiteral("app.sock")));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance(folder());
    EXPECT_EQ(instance.claim({}), SingleInstance::Role::primary);
}

TEST_F(SingleInstanceTest, UnknownLinesAndOversizedMessagesAreIgnored) {
    SingleInstance first(folder());
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    Heard heard(first);

    // Writes raw bytes without going through claim, so malformed messages can be sent too. A
    // failed ASSERT_TRUE leaves the lambda, not the test.
    const auto send = [&](const QByteArray& message) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(message);
        socket.flush();
        socket.disconnectFromServer();
    };
    send("hello\nACTIVATE\nopen\nurl tovani://connect\n");
    // The last line is well formed, but the message exceeds maxMessageSize and must have no
    // effect; otherwise the count below would reach 2.
    send(QByteArray(SingleInstance::maxMessageSize + 10, 'a') + "\nactivate\n");
    send("activate\n");
    ASSERT_TRUE(waitFor([&] { return heard.activations == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(heard.activations, 1);
    EXPECT_TRUE(heard.urls.isEmpty());
}

TEST_F(SingleInstanceTest, ALaunchMessageWithALineBreakCannotSmuggleALine) {
    SingleInstance first(folder());
    ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
    Heard heard(first);
    SingleInstance second(folder());
    // The first argument would read as two lines on the wire, so it is dropped whole: neither a
    // nor b arrives, just c.
    EXPECT_EQ(
        second.claim({QStringLiteral("tovani://a\nopen tovani://b"), QStringLiteral("tovani://c")}),
        SingleInstance::Role::forwarded);
    ASSERT_TRUE(waitFor([&] { return heard.urls.size() == 1; }));
    EXPECT_EQ(heard.urls.at(0), QStringLiteral("tovani://c"));
}

} // namespace
} // namespace tovani::app
