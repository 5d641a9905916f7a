#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "platform/desktop/system_workspace.h"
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
