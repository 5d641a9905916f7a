#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "provider/tunnel_network.h"
#include "testsupport/network_namespace.h"
#include "testsupport/run_sync.h"

// What the tests of a tunnel's host network share: the configuration, an
// uplink, the machine-wide folder, and ways to look at what is in place.
namespace tovani::provider::testing {

using tovani::testing::NetworkNamespace;

inline const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun",)"
    R"("mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]}}],"outbounds":[]})");

inline const QString kProvider = QStringLiteral(TOVANI_TUNNEL_PROGRAM);

inline NetworkNamespace::Ip ip(const QStringList& arguments) {
    return NetworkNamespace::run(arguments);
}

inline bool ipAll(const QList<QStringList>& commands) {
    for (const auto& command : commands) {
        if (!ip(command).ok) {
            ADD_FAILURE() << "ip " << command.join(u' ').toStdString();
            return false;
        }
    }
    return true;
}

// The device a packet to `destination` (with the socket mark `mark`) leaves
// by, or nothing when it is refused.
inline std::optional<QString> deviceFor(const QString& family, const QString& destination,
                                        const QString& mark = QStringLiteral("0")) {
    const auto route = ip({QStringLiteral("-j"), family, QStringLiteral("route"),
                           QStringLiteral("get"), destination, QStringLiteral("mark"), mark});
    if (!route.ok) {
        return std::nullopt;
    }
    return QJsonDocument::fromJson(route.output.toUtf8())
        .array()
        .at(0)
        .toObject()
        .value(QStringLiteral("dev"))
        .toString();
}

// A host with an uplink that carries IPv4 and IPv6 default routes.
inline bool makeUplink() {
    return ipAll({
        {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("uplink"),
         QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
         QStringLiteral("name"), QStringLiteral("gateway")},
        // No link-local addresses: their late address checks would change the state compared.
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("uplink"),
         QStringLiteral("addrgenmode"), QStringLiteral("none")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("gateway"),
         QStringLiteral("addrgenmode"), QStringLiteral("none")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("gateway"),
         QStringLiteral("up")},
        {QStringLiteral("address"), QStringLiteral("add"), QStringLiteral("10.9.0.2/24"),
         QStringLiteral("dev"), QStringLiteral("uplink")},
        {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("add"),
         QStringLiteral("2001:db8:9::2/64"), QStringLiteral("dev"), QStringLiteral("uplink"),
         QStringLiteral("nodad")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("uplink"),
         QStringLiteral("up")},
        {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
         QStringLiteral("via"), QStringLiteral("10.9.0.1")},
        {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("add"),
         QStringLiteral("default"), QStringLiteral("via"), QStringLiteral("2001:db8:9::1")},
    });
}

inline TunnelNetworkSettings settings() {
    return std::get<TunnelNetworkSettings>(TunnelNetworkSettings::fromConfig(kConfig));
}

inline TunnelNetwork::Files filesIn(const QTemporaryDir& folder) {
    return TunnelNetwork::Files::in(folder.path(), QStringLiteral("configuration"));
}

// A machine-wide owner folder as the install step makes it: root's (the test
// is root in its namespace), group-readable, writable by root alone.
inline QString machineWideFolder(const QTemporaryDir& folder, mode_t mode = 0750) {
    const auto path = folder.filePath(QStringLiteral("owner"));
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
}

inline TunnelNetwork::Files machineWideIn(const QString& ownerFolder,
                                          const QTemporaryDir& runtime) {
    return TunnelNetwork::Files::machineWide(ownerFolder, runtime.path(),
                                             QStringLiteral("configuration"));
}

inline bool filterInstalled() {
    return QProcess::execute(NetworkNamespace::nft(),
                             {QStringLiteral("list"), QStringLiteral("table"),
                              QStringLiteral("inet"), QStringLiteral("tovani")}) == 0;
}

// Runs `command` (as `user` when given), the machine-wide folder being `owner`; its output.
inline QString runWithOwnerFolder(const QStringList& command, const QString& owner,
                                  std::optional<uid_t> user = std::nullopt) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), owner);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (user) {
        process.setChildProcessModifier([id = *user] {
            if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
                ::_exit(126);
            }
        });
    }
    process.start(command.first(), command.mid(1));
    process.waitForFinished();
    return QString::fromLocal8Bit(process.readAll());
}

// Waits until the kernel shows the carrier of the device `name` as an engine
// that holds it open (`attached`) or none: the link's state and the routes
// through it follow a moment after the device is opened or closed.
inline bool carrierSettled(const QString& name, bool attached) {
    return tovani::testing::waitUntil([&] {
        const auto link = ip({QStringLiteral("link"), QStringLiteral("show"), name}).output;
        const auto routes =
            ip({QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"),
                QStringLiteral("all"), QStringLiteral("dev"), name})
                .output.split(u'\n', Qt::SkipEmptyParts);
        // Host routes show no carrier either way.
        const auto linkdown = [](const QString& route) {
            return route.startsWith(QStringLiteral("local ")) ||
                   route.contains(QStringLiteral(" linkdown"));
        };
        if (attached) {
            return link.contains(QStringLiteral("state UP")) &&
                   std::none_of(routes.begin(), routes.end(), [](const QString& route) {
                       return route.contains(QStringLiteral(" linkdown"));
                   });
        }
        return link.contains(QStringLiteral("NO-CARRIER")) &&
               link.contains(QStringLiteral("state DOWN")) &&
               std::all_of(routes.begin(), routes.end(), linkdown);
    });
}

// Whether a datagram to a public address may leave (a kill switch refuses it at once).
inline bool publicDatagramLeaves() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
    const bool sent =
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    ::close(fd);
    return sent;
}

inline QString rules() {
    return ip({QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")}).output +
           ip({QStringLiteral("-6"), QStringLiteral("rule"), QStringLiteral("show")}).output;
}

} // namespace tovani::provider::testing
