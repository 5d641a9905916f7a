#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace tovani::testing {

// Tests that change the network run in a user and network namespace of their
// own, never in this machine's: the test runs itself again under
// `unshare -Urn` (with a process namespace as well, so nothing it starts
// outlives it), and the outer run reports the inner one's outcome.
class NetworkNamespace {
public:
    struct Outcome {
        // Why the namespace cannot be made here; the test is skipped.
        std::optional<QString> skipReason;
        int exitCode = 0;
        QString output;
    };

    static bool inside() { return qEnvironmentVariableIsSet(kMarker); }

    // Runs the current test inside a fresh namespace.
    static Outcome rerun() {
        const auto unavailable = whyUnavailable();
        if (unavailable) {
            return {unavailable, 0, {}};
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kMarker), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("unshare"),
                      unshareOptions() +
                          QStringList{QCoreApplication::applicationFilePath(),
                                      QStringLiteral("--gtest_filter=%1.%2")
                                          .arg(QString::fromUtf8(test->test_suite_name()),
                                               QString::fromUtf8(test->name()))});
        if (!process.waitForFinished(kTimeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        const auto output = QString::fromLocal8Bit(process.readAll());
        const bool passed = process.exitStatus() == QProcess::NormalExit &&
                            process.exitCode() == 0 &&
                            output.contains(QStringLiteral("[  PASSED  ] 1 test"));
        return {std::nullopt, passed ? 0 : 1, output};
    }

    // iproute2's program (outside PATH for most users).
    static QString ip() {
        return QStandardPaths::findExecutable(
            QStringLiteral("ip"),
            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
    }

    struct Ip {
        bool ok = false;
        QString output;
    };

    // Runs `ip` with `arguments`; its output and error output.
    static Ip run(const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(ip(), arguments);
        process.waitForFinished();
        return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                QString::fromLocal8Bit(process.readAll())};
    }

    // nftables' program, when installed.
    static QString nft() { return QStringLiteral("/usr/sbin/nft"); }

    // Everything a tunnel may change, as text: links, addresses, rules, every
    // routing table and the packet filter.
    static QString state() {
        QString state;
        for (const auto& command :
             {QStringList{QStringLiteral("link"), QStringLiteral("show")},
              {QStringLiteral("address"), QStringLiteral("show")},
              {QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")},
              {QStringLiteral("-6"), QStringLiteral("rule"), QStringLiteral("show")},
              {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
               QStringLiteral("table"), QStringLiteral("all")},
              {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
               QStringLiteral("table"), QStringLiteral("all")}}) {
            state += run(command).output;
        }
        QProcess filter;
        filter.setProcessChannelMode(QProcess::MergedChannels);
        filter.start(nft(), {QStringLiteral("list"), QStringLiteral("ruleset")});
        filter.waitForFinished();
        return state + QString::fromLocal8Bit(filter.readAll());
    }

    // Inside: brings up loopback, as a fresh namespace has it down.
    static bool prepare() {
        return QProcess::execute(ip(), {QStringLiteral("link"), QStringLiteral("set"),
                                        QStringLiteral("lo"), QStringLiteral("up")}) == 0;
    }

private:
    static constexpr const char* kMarker = "TOVANI_TEST_IN_NETWORK_NAMESPACE";
    static constexpr int kTimeoutMs = 110000;

    // The process namespace gets a /proc of its own where the machine allows it:
    // a pid read there (by the code under test, or by LeakSanitizer listing a
    // process's threads at exit) must name this namespace's process, not the
    // machine's process of the same number.
    static QStringList unshareOptions() {
        static const QStringList options = [] {
            QStringList plain{QStringLiteral("-Urnpf"), QStringLiteral("--kill-child")};
            const auto withProc = plain + QStringList{QStringLiteral("--mount-proc")};
            QProcess probe;
            probe.start(QStringLiteral("unshare"), withProc + QStringList{QStringLiteral("true")});
            const bool mounts = probe.waitForFinished(10000) &&
                                probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
            return mounts ? withProc : plain;
        }();
        return options;
    }

    static std::optional<QString> whyUnavailable() {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("-Urn"), ip(), QStringLiteral("tuntap"), QStringLiteral("add"),
                     QStringLiteral("dev"), QStringLiteral("probe0"), QStringLiteral("mode"),
                     QStringLiteral("tun")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0) {
            return QStringLiteral("no user and network namespace with a TUN device can be made "
                                  "here (unshare -Urn; ip tuntap): %1")
                .arg(QString::fromLocal8Bit(probe.readAll()).trimmed());
        }
        return std::nullopt;
    }
};

} // namespace tovani::testing

// Runs the rest of the test inside a network namespace of its own (see above).
#define TOVANI_IN_NETWORK_NAMESPACE()                                                              \
    if (!::tovani::testing::NetworkNamespace::inside()) {                                          \
        const auto outcome = ::tovani::testing::NetworkNamespace::rerun();                         \
        if (outcome.skipReason) {                                                                  \
            GTEST_SKIP() << outcome.skipReason->toStdString();                                     \
        }                                                                                          \
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output.toStdString();                            \
        return;                                                                                    \
    }                                                                                              \
    ASSERT_TRUE(::tovani::testing::NetworkNamespace::prepare())
