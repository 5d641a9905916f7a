#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/network_owner_guard.h"

namespace tovani::testing {

// Tests that change the network run in a user and network namespace of their
// own, never in this machine's: the test runs itself again under
// `unshare -Urn` (with a process namespace as well, so nothing it starts
// outlives it, and a mount namespace, so what it mounts over a system file
// stays its own), and the outer run reports the inner one's outcome.
//
// A test of what another local user reaches asks for two users: the test's
// own, root inside, and `otherUser`, mapped to the machine's unprivileged
// "nobody". unshare maps more than one user only through newuidmap and
// subordinate ids; this helper writes the namespace's map itself instead,
// which takes root outside (elsewhere such a test is skipped).
class NetworkNamespace {
public:
    enum class Users { one, two };
    static constexpr uid_t otherUser = 1000;

    struct Outcome {
        // Why the namespace cannot be made here; the test is skipped.
        std::optional<QString> skipReason;
        int exitCode = 0;
        QString output;
    };

    static bool inside() { return qEnvironmentVariableIsSet(kMarker); }

    // Runs the current test inside a fresh namespace.
    static Outcome rerun(Users users = Users::one) {
        auto unavailable = whyUnavailable();
        if (!unavailable && users == Users::two && ::geteuid() != 0) {
            unavailable = QStringLiteral("a second user is mapped into the namespace only by root "
                                         "(newuidmap and subordinate ids are not used)");
        }
        if (unavailable) {
            return {unavailable, 0, {}};
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const QStringList self{
            QCoreApplication::applicationFilePath(),
            QStringLiteral("--gtest_filter=%1.%2")
                .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))};
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kMarker), QStringLiteral("1"));
        // The namespace's providers keep to its own rule, not the host's stand-in folder.
        const QString ownerFolder = QString::fromLatin1(NetworkOwnerGuard::kVariable);
        if (!NetworkOwnerGuard::folder().isEmpty() &&
            environment.value(ownerFolder) == NetworkOwnerGuard::folder()) {
            environment.remove(ownerFolder);
        }
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (users == Users::one) {
            process.start(QStringLiteral("unshare"), unshareOptions("-Urnmpf") + self);
        } else if (const auto problem = startWithTwoUsers(process, self)) {
            process.kill();
            process.waitForFinished();
            return {problem, 0, {}};
        }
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

    enum class Reach { connected, refused, unanswered, failed };
    friend std::ostream& operator<<(std::ostream& stream, Reach reach) {
        static const char* const names[] = {"connected", "refused", "unanswered", "failed"};
        return stream << names[int(reach)];
    }

    // Inside: whether the namespace's user `user` opens a TCP connection to
    // `address`:`port`, from a child process of that user's.
    static Reach connectAs(uid_t user, const QHostAddress& address, quint16 port) {
        sockaddr_storage peer{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto* four = reinterpret_cast<sockaddr_in*>(&peer);
            four->sin_family = AF_INET;
            four->sin_port = htons(port);
            four->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else {
            auto* six = reinterpret_cast<sockaddr_in6*>(&peer);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(port);
            const auto bytes = address.toIPv6Address();
            std::copy(std::begin(bytes.c), std::end(bytes.c), six->sin6_addr.s6_addr);
            length = sizeof(sockaddr_in6);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls until the exit: the parent has other threads.
            if (::syscall(SYS_setresgid, user, user, user) != 0 ||
                ::syscall(SYS_setresuid, user, user, user) != 0) {
                ::_exit(int(Reach::failed));
            }
            const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int error =
                ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) == 0 ? 0 : errno;
            if (error == EINPROGRESS) {
                pollfd writable{fd, POLLOUT, 0};
                socklen_t size = sizeof error;
                error = ::poll(&writable, 1, 5000) != 1                              ? ETIMEDOUT
                        : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ? errno
                                                                                     : error;
            }
            ::_exit(int(error == 0              ? Reach::connected
                        : error == ECONNREFUSED ? Reach::refused
                        : error == ETIMEDOUT    ? Reach::unanswered
                                                : Reach::failed));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return Reach::failed;
        }
        return Reach(WEXITSTATUS(status));
    }

private:
    static constexpr const char* kMarker = "TOVANI_TEST_IN_NETWORK_NAMESPACE";
    static constexpr int kTimeoutMs = 110000;

    // The process namespace gets a /proc of its own where the machine allows it:
    // a pid read there (by the code under test, or by LeakSanitizer listing a
    // process's threads at exit) must name this namespace's process, not the
    // machine's process of the same number.
    static QStringList unshareOptions(const char* namespaces) {
        static const bool mountsProc = [] {
            QProcess probe;
            probe.start(QStringLiteral("unshare"),
                        {QStringLiteral("-Urnpf"), QStringLiteral("--kill-child"),
                         QStringLiteral("--mount-proc"), QStringLiteral("true")});
            return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
                   probe.exitCode() == 0;
        }();
        QStringList options{QString::fromLatin1(namespaces), QStringLiteral("--kill-child")};
        if (mountsProc) {
            options.append(QStringLiteral("--mount-proc"));
        }
        return options;
    }

    // Starts `command` in a user namespace whose map this process (root)
    // writes while a shell in it waits, then in network and process namespaces
    // made from there. Nothing when it runs, else why not.
    static std::optional<QString> startWithTwoUsers(QProcess& process, const QStringList& command) {
        process.start(QStringLiteral("unshare"),
                      QStringList{QStringLiteral("-U"), QStringLiteral("/bin/sh"),
                                  QStringLiteral("-c"),
                                  QStringLiteral("echo unshared && read go && exec unshare \"$@\""),
                                  QStringLiteral("sh")} +
                          unshareOptions("-nmpf") + command);
        // The shell runs once the user namespace is there.
        while (!process.canReadLine() && process.waitForReadyRead(10000)) {
        }
        if (process.readLine() != "unshared\n") {
            return QStringLiteral("no user namespace can be made here (unshare -U)");
        }
        for (const auto& [file, outside] :
             {std::pair{"uid_map", ::geteuid()}, std::pair{"gid_map", ::getegid()}}) {
            const auto path =
                QByteArrayLiteral("/proc/") + QByteArray::number(process.processId()) + '/' + file;
            // One write: the root of the namespace is this process's user, `otherUser` is nobody.
            const auto text = "0 " + QByteArray::number(outside) + " 1\n" +
                              QByteArray::number(otherUser) + " 65534 1\n";
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) ==
                                                ssize_t(text.size());
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!written) {
                return QStringLiteral("the namespace's %1 cannot be written: %2")
                    .arg(QString::fromLatin1(file), QString::fromLocal8Bit(std::strerror(error)));
            }
        }
        process.write("go\n");
        process.closeWriteChannel();
        return std::nullopt;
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
    TOVANI_IN_NETWORK_NAMESPACE_OF(::tovani::testing::NetworkNamespace::Users::one)

// The same, in a namespace of two users (see above).
#define TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS()                                                 \
    TOVANI_IN_NETWORK_NAMESPACE_OF(::tovani::testing::NetworkNamespace::Users::two)

#define TOVANI_IN_NETWORK_NAMESPACE_OF(users)                                                      \
    if (!::tovani::testing::NetworkNamespace::inside()) {                                          \
        const auto outcome = ::tovani::testing::NetworkNamespace::rerun(users);                    \
        if (outcome.skipReason) {                                                                  \
            GTEST_SKIP() << outcome.skipReason->toStdString();                                     \
        }                                                                                          \
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output.toStdString();                            \
        return;                                                                                    \
    }                                                                                              \
    ASSERT_TRUE(::tovani::testing::NetworkNamespace::prepare())
