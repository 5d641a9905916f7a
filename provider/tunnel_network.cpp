#include "provider/tunnel_network.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <net/if.h>
#include <pwd.h>

#include "provider/ip_command.h"
#include "provider/provider_log.h"
#include "provider/resolved_dns.h"
#include "provider/tunnel_filter.h"

namespace tovani::provider {

namespace {

const QString kDevice = QStringLiteral("device");
const QString kKeepFilter = QStringLiteral("keepFilter");
const QString kFour = QStringLiteral("-4");
const QString kSix = QStringLiteral("-6");
// Removals per rule priority: ours, and a few copies that older runs may have left.
constexpr int kRuleRemovals = 16;

QString number(qint64 value) {
    return QString::number(value);
}

QString markText() {
    return QStringLiteral("0x%1").arg(TunnelNetwork::engineMark, 0, 16);
}

// The device as `ip -d` describes it, or nothing when there is none.
std::optional<QJsonObject> describeLink(const QString& device) {
    const auto shown =
        IpCommand::run({QStringLiteral("-j"), QStringLiteral("-d"), QStringLiteral("link"),
                        QStringLiteral("show"), QStringLiteral("dev"), device});
    if (!shown.ok) {
        return std::nullopt;
    }
    const auto links = QJsonDocument::fromJson(shown.output.toUtf8()).array();
    if (links.isEmpty()) {
        return std::nullopt;
    }
    return links.at(0).toObject();
}

// A TUN device that this user owns: one this provider (or an earlier one) made.
bool isOwnTun(const QJsonObject& link, uint ownerUserId) {
    const auto info = link.value(QStringLiteral("linkinfo")).toObject();
    if (info.value(QStringLiteral("info_kind")).toString() != QStringLiteral("tun")) {
        return false;
    }
    const auto user =
        info.value(QStringLiteral("info_data")).toObject().value(QStringLiteral("user"));
    if (user.isDouble()) {
        return qint64(user.toDouble()) == qint64(ownerUserId);
    }
    // ip names the owner when the user database knows it.
    const auto* entry = ::getpwuid(ownerUserId);
    return user.isString() &&
           (user.toString() == QString::number(ownerUserId) ||
            (entry && user.toString() == QString::fromLocal8Bit(entry->pw_name)));
}

bool hasFlag(const QJsonObject& link, const QString& flag) {
    return link.value(QStringLiteral("flags")).toArray().contains(flag);
}

bool ipv6Available() {
    return QFile::exists(QStringLiteral("/proc/net/if_inet6"));
}

// The rules of one family: the directly reached networks to main, the rest
// (apart from the engine's own sockets) to the tunnel's table.
QStringList ruleLines(QAbstractSocket::NetworkLayerProtocol family, const QHostAddress& resolver) {
    QStringList lines{QStringLiteral("rule add priority %1 fwmark %2 table main")
                          .arg(number(TunnelNetwork::engineRulePriority), markText())};
    // A resolver inside a direct network is still asked through the tunnel.
    if (resolver.protocol() == family) {
        lines.append(QStringLiteral("rule add priority %1 to %2 table %3")
                         .arg(number(TunnelNetwork::resolverRulePriority), resolver.toString(),
                              number(TunnelNetwork::routingTable)));
    }
    for (const auto& network : TunnelFilter::directNetworks(family)) {
        lines.append(QStringLiteral("rule add priority %1 to %2 table main")
                         .arg(number(TunnelNetwork::directRulePriority), network));
    }
    lines.append(QStringLiteral("rule add priority %1 not fwmark %2 table %3")
                     .arg(number(TunnelNetwork::tunnelRulePriority), markText(),
                          number(TunnelNetwork::routingTable)));
    return lines;
}

bool exists(const QString& device) {
    return ::if_nametoindex(device.toLocal8Bit().constData()) != 0;
}

// `device` when it is a TUN device of this user; else nothing.
QString ownDevice(const QString& device, uint ownerUserId) {
    if (device.isEmpty() || !exists(device)) {
        return {};
    }
    const auto link = describeLink(device);
    return link && isOwnTun(*link, ownerUserId) ? device : QString();
}

// Removes the rules, the tunnel's table and `device` (one this user owns; empty: none).
void removeRoutes(const QString& device) {
    QStringList lines;
    for (const int priority :
         {TunnelNetwork::engineRulePriority, TunnelNetwork::resolverRulePriority,
          TunnelNetwork::directRulePriority, TunnelNetwork::tunnelRulePriority}) {
        for (int i = 0; i < kRuleRemovals; ++i) {
            lines.append(QStringLiteral("rule del priority %1").arg(priority));
        }
    }
    lines.append(QStringLiteral("route flush table %1").arg(TunnelNetwork::routingTable));
    if (ipv6Available()) {
        IpCommand::batch(kSix, lines, true);
    }
    if (!device.isEmpty()) {
        lines.append(QStringLiteral("link del dev %1").arg(device));
    }
    IpCommand::batch(kFour, lines, true);
}

std::optional<QJsonObject> readRecord(const QString& record) {
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return QJsonDocument::fromJson(file.read(4096)).object();
}

// Whether the kill-switch file a record names exists.
bool killSwitchHolds(const QString& record, const QJsonObject& recorded) {
    const auto keepFilter = recorded.value(kKeepFilter).toString();
    return !keepFilter.isEmpty() && !keepFilter.contains(u'/') &&
           QFile::exists(QFileInfo(record).dir().filePath(keepFilter));
}

void removeFilterAndRecord(const QString& record) {
    TunnelFilter::remove();
    QFile::remove(record);
}

} // namespace

TunnelNetwork::Files TunnelNetwork::Files::in(const QString& runtimeFolder, const QString& name) {
    const QDir folder(runtimeFolder);
    // One set-up on the host, whichever configuration runs it; the kill-switch
    // file is the configuration's own, kept by the app while its rule is on.
    return {folder.filePath(QStringLiteral("tunnel-network.json")),
            folder.filePath(QStringLiteral("tunnel-network.lock")),
            folder.filePath(name + QStringLiteral(".on-demand"))};
}

TunnelNetwork::TunnelNetwork(Files files, uint ownerUserId)
    : files_(std::move(files)), ownerUserId_(ownerUserId), lock_(files_.lock) {}

TunnelNetwork::~TunnelNetwork() {
    // A filter the kill switch kept stays when the process leaves.
    if (settings_) {
        tearDown();
    }
}

bool TunnelNetwork::removeLeftovers(const Files& files, uint ownerUserId) {
    NetworkOwnerLock lock(files.lock);
    if (!lock.tryLock()) {
        return false;
    }
    const auto recorded = readRecord(files.record);
    if (!recorded) {
        return true;
    }
    qCInfo(lcProvider) << "removing the network set-up a previous tunnel left";
    removeRoutes(ownDevice(recorded->value(kDevice).toString(), ownerUserId));
    if (killSwitchHolds(files.record, *recorded)) {
        qCInfo(lcProvider) << "the kill switch holds: the filter stays until the tunnel is back";
    } else {
        removeFilterAndRecord(files.record);
    }
    return true;
}

std::optional<QString> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    if (!lock_.tryLock()) {
        return QStringLiteral("another tunnel owns the network set-up; disconnect it first");
    }
    // What this tunnel or a dead one set up goes; the filter is replaced below, without a gap.
    const auto recorded = readRecord(files_.record);
    if (settings_ || recorded) {
        removeRoutes(ownedDevice(recorded));
        settings_.reset();
        deviceMade_ = false;
    }
    QSaveFile record(files_.record);
    const QJsonObject entry{{kDevice, settings.device},
                            {kKeepFilter, QFileInfo(files_.keepFilter).fileName()}};
    if (!record.open(QIODevice::WriteOnly) || record.write(QJsonDocument(entry).toJson()) < 0 ||
        !record.commit()) {
        lock_.unlock();
        return QStringLiteral("cannot record the network set-up in %1").arg(files_.record);
    }
    settings_ = settings;
    if (auto problem = build(settings)) {
        tearDown(Ending::unexpected);
        return problem;
    }
    return std::nullopt;
}

std::optional<QString> TunnelNetwork::build(const TunnelNetworkSettings& settings) {
    const QString& device = settings.device;
    if (const auto existing = exists(device) ? describeLink(device) : std::nullopt) {
        if (!isOwnTun(*existing, ownerUserId_)) {
            return QStringLiteral("another network device is named %1").arg(device);
        }
        IpCommand::run(
            {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), device});
    }
    // The filter first: from here on nothing leaves in the clear.
    if (auto problem =
            TunnelFilter::install(device, engineMark, ownerUserId_, settings.dnsServer)) {
        return problem;
    }
    QStringList lines{
        QStringLiteral("tuntap add dev %1 mode tun user %2").arg(device, number(ownerUserId_)),
        QStringLiteral("address add %1/%2 dev %3")
            .arg(settings.address.toString(), number(settings.prefixLength), device),
        QStringLiteral("link set dev %1 mtu %2 up").arg(device, number(settings.mtu)),
        QStringLiteral("route replace default dev %1 table %2").arg(device, number(routingTable)),
    };
    lines += ruleLines(QAbstractSocket::IPv4Protocol, settings.dnsServer);
    const auto built = IpCommand::batch(kFour, lines);
    deviceMade_ = built.ok;
    if (!built.ok) {
        return built.problem;
    }
    // IPv6 is refused, not carried: the engine sends it nowhere either.
    if (ipv6Available()) {
        const auto refused = IpCommand::batch(
            kSix, QStringList{QStringLiteral("route replace unreachable default table %1")
                                  .arg(number(routingTable))} +
                      ruleLines(QAbstractSocket::IPv6Protocol, settings.dnsServer));
        if (!refused.ok) {
            return refused.problem;
        }
    }
    if (!settings.dnsServer.isNull()) {
        const int index = int(::if_nametoindex(device.toLocal8Bit().constData()));
        if (auto problem = ResolvedDns::apply(index, settings.dnsServer)) {
            qCInfo(lcProvider).noquote()
                << "DNS for the tunnel is not set in systemd-resolved (" + *problem +
                       "); the filter sends name lookups to the tunnel's resolver";
        }
    }
    return std::nullopt;
}

QString TunnelNetwork::ownedDevice(const std::optional<QJsonObject>& recorded) const {
    // A device this tunnel made is its own; any other is checked first.
    if (settings_ && deviceMade_) {
        return settings_->device;
    }
    const auto device = settings_  ? settings_->device
                        : recorded ? recorded->value(kDevice).toString()
                                   : QString();
    return ownDevice(device, ownerUserId_);
}

void TunnelNetwork::tearDown(Ending ending) {
    if (!lock_.tryLock()) {
        // Another tunnel owns the set-up: nothing of it is this one's.
        return;
    }
    const auto recorded = readRecord(files_.record);
    if (settings_ || recorded) {
        removeRoutes(ownedDevice(recorded));
    }
    // A requested end also lifts a filter that an earlier tunnel's unexpected end kept.
    if (ending == Ending::unexpected && QFile::exists(files_.keepFilter)) {
        if (settings_) {
            qCWarning(lcProvider) << "the kill switch holds: the filter stays until the tunnel "
                                     "is back, or until it is turned off";
        }
    } else if (settings_ || ending == Ending::requested) {
        removeFilterAndRecord(files_.record);
    }
    settings_.reset();
    deviceMade_ = false;
    lock_.unlock();
}

std::optional<QString> TunnelNetwork::guardEnginePorts(const QList<quint16>& ports) const {
    if (!settings_) {
        return QStringLiteral("the tunnel's network is not set up");
    }
    return TunnelFilter::guardEnginePorts(ports);
}

bool TunnelNetwork::isInPlace() const {
    if (!settings_) {
        return false;
    }
    const auto link = describeLink(settings_->device);
    // LOWER_UP: an engine is attached to the device.
    if (!link || !isOwnTun(*link, ownerUserId_) || !hasFlag(*link, QStringLiteral("UP")) ||
        !hasFlag(*link, QStringLiteral("LOWER_UP"))) {
        return false;
    }
    const auto rules = IpCommand::run({QStringLiteral("-j"), QStringLiteral("-4"),
                                       QStringLiteral("rule"), QStringLiteral("show"),
                                       QStringLiteral("priority"), number(tunnelRulePriority)});
    return rules.ok && !QJsonDocument::fromJson(rules.output.toUtf8()).array().isEmpty();
}

} // namespace tovani::provider
