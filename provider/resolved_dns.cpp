/*
 * Hands a link's DNS settings to systemd-resolved in three blocking calls to its D-Bus manager:
 * servers, then domains, then default route. The two structs and their stream operators give
 * QtDBus the wire shapes of the list arguments, and have to be registered before a message
 * carrying them is sent. Each call yields nothing on success or a readable reason, and the first
 * reason ends the sequence.
 */
#include "provider/resolved_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QtEndian>

#include <sys/socket.h>

#include "platform/netext/linux/network_privilege.h"

namespace {

struct ResolvedAddress {
    int family = AF_INET;
    QByteArray address;
};

struct ResolvedDomain {
    QString domain;
    bool routingOnly = false;
};

// The order of the fields makes the D-Bus signature (iay) that SetLinkDNS takes. QtDBus finds the
// operator by argument-dependent lookup, so it stays in the namespace of its struct.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& value) {
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

// Registration with QtDBus asks for both directions, though here the type is only sent.
const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& value) {
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& value) {
    argument.beginStructure();
    argument << value.domain << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& value) {
    argument.beginStructure();
    argument >> value.domain >> value.routingOnly;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(ResolvedAddress)
Q_DECLARE_METATYPE(ResolvedDomain)

namespace tovani::provider {

namespace {

const QString kService = QStringLiteral("org.freedesktop.resolve1");
const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");
constexpr int kTimeoutMs = 5000;

std::optional<QString> call(const QString& method, const QVariantList& arguments) {
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return QStringLiteral(
            "the system bus is not reachable, so systemd-resolved cannot be asked");
    }
    auto message = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
    message.setArguments(arguments);
    // Holds the calling thread for up to 5 s, so the three calls of apply() can take about 15 s. A
    // time-out comes back as an error message too and takes the branch below.
    const auto reply = bus.call(message, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // errorString() gives the D-Bus name of the error, not a text for people, so it can be
        // compared with errorName().
        if (reply.errorName() == QDBusError::errorString(QDBusError::ServiceUnknown) ||
            reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            return QStringLiteral("systemd-resolved is not running");
        }
        return QStringLiteral("systemd-resolved refused %1: %2").arg(method, reply.errorMessage());
    }
    return std::nullopt;
}

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

std::optional<QString> ResolvedDns::apply(int interfaceIndex, const QHostAddress& server) {
    // The system bus's resolver serves the host's own links: a tunnel in a
    // namespace of its own would name another link by the same index.
    if (!platform::inInitialUserNamespace()) {
        return QStringLiteral("the tunnel runs in a user namespace of its own");
    }
    registerTypes();
    const quint32 ipv4 = qToBigEndian(server.toIPv4Address());
    const QList<ResolvedAddress> servers{
        {AF_INET, QByteArray(reinterpret_cast<const char*>(&ipv4), sizeof(ipv4))}};
    // The root domain marked routing-only is the "~." of resolved's settings: it draws lookups of
    // all names to this link without adding a search suffix.
    const QList<ResolvedDomain> domains{{QStringLiteral("."), true}};
    if (auto problem =
            call(QStringLiteral("SetLinkDNS"), {interfaceIndex, QVariant::fromValue(servers)})) {
        return problem;
    }
    if (auto problem = call(QStringLiteral("SetLinkDomains"),
                            {interfaceIndex, QVariant::fromValue(domains)})) {
        return problem;
    }
    return call(QStringLiteral("SetLinkDefaultRoute"), {interfaceIndex, true});
}

} // namespace tovani::provider
