#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>

#include "testsupport/rerun_test.h"

namespace tovani::testing {

// Set for the copy of a test that runs on a session bus of its own.
inline constexpr auto kPrivateBusMarker = "TOVANI_TEST_PRIVATE_BUS";

// Whether this process is that copy.
inline bool isPrivateBusCopy() {
    return qEnvironmentVariableIsSet(kPrivateBusMarker);
}

// Runs the current test again on a session bus with no activatable services,
// so that nothing starts a real secret service there, and checks that the
// copy passed.
inline void rerunOnPrivateSessionBus(std::chrono::milliseconds timeout) {
    static constexpr auto kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const QString runner = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (runner.isEmpty()) {
        GTEST_SKIP() << "dbus-run-session is not installed";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile config(folder.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(kBusConfig);
    config.close();
    rerunCurrentTest(runner,
                     {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--")},
                     kPrivateBusMarker, timeout);
}

} // namespace tovani::testing
