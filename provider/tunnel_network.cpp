#include "provider/tunnel_network.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <pwd.h>

#include "provider/ip_command.h"
#include "provider/provider_log.h"
#include "provider/resolved_dns.h"

namespace tovani::provider {

namespace {

const QString kDevice = QStringLiteral("device");
// More than one copy of a rule is never added; a few tries cover leftovers of several runs.
constexpr int kRuleRemovalTries = 8;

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

void removeRules() {
    for (const auto* family : {"-4", "-6"}) {
        for (const int priority :
             {TunnelNetwork::tunnelRulePriority, TunnelNetwork::localRulePriority}) {
            for (int i = 0; i < kRuleRemovalTries; ++i) {
                if (!IpCommand::run({QString::fromLatin1(family), QStringLiteral("rule"),
                                     QStringLiteral("del"), QStringLiteral("priority"),
                                     number(priority)})
                         .ok) {
                    break;
                }
            }
        }
        IpCommand::run({QString::fromLatin1(family), QStringLiteral("route"),
                        QStringLiteral("flush"), QStringLiteral("table"),
                        number(TunnelNetwork::routingTable)});
    }
}

void removeEverything(const QString& device, uint ownerUserId) {
    removeRules();
    if (const auto link = describeLink(device); link && isOwnTun(*link, ownerUserId)) {
        const auto removed = IpCommand::run(
            {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), device});
        if (!removed.ok) {
            qCWarning(lcProvider).noquote()
                << "cannot remove the tunnel device:" << removed.problem;
        }
    }
}

// Adds the two policy rules of one address family; the family's table already holds its routes.
std::optional<QString> addRules(const QString& family) {
    for (const auto& rule :
         {QStringList{family, QStringLiteral("rule"), QStringLiteral("add"),
                      QStringLiteral("priority"), number(TunnelNetwork::localRulePriority),
                      QStringLiteral("table"), QStringLiteral("main"),
                      QStringLiteral("suppress_prefixlength"), QStringLiteral("0")},
          QStringList{family, QStringLiteral("rule"), QStringLiteral("add"),
                      QStringLiteral("priority"), number(TunnelNetwork::tunnelRulePriority),
                      QStringLiteral("not"), QStringLiteral("fwmark"), markText(),
                      QStringLiteral("table"), number(TunnelNetwork::routingTable)}}) {
        if (const auto added = IpCommand::run(rule); !added.ok) {
            return added.problem;
        }
    }
    return std::nullopt;
}

} // namespace

TunnelNetwork::TunnelNetwork(QString recordFile, uint ownerUserId)
    : recordFile_(std::move(recordFile)), ownerUserId_(ownerUserId) {}

TunnelNetwork::~TunnelNetwork() {
    tearDown();
}

void TunnelNetwork::removeLeftovers(const QString& recordFile, uint ownerUserId) {
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const auto device = QJsonDocument::fromJson(file.read(4096)).object().value(kDevice).toString();
    file.close();
    qCInfo(lcProvider) << "removing the network set-up a previous tunnel left";
    removeEverything(device, ownerUserId);
    QFile::remove(recordFile);
}

std::optional<QString> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    tearDown();
    removeLeftovers(recordFile_, ownerUserId_);
    QSaveFile record(recordFile_);
    if (!record.open(QIODevice::WriteOnly) ||
        record.write(QJsonDocument(QJsonObject{{kDevice, settings.device}}).toJson()) < 0 ||
        !record.commit()) {
        return QStringLiteral("cannot record the network set-up in %1").arg(recordFile_);
    }
    settings_ = settings;
    if (auto problem = build(settings)) {
        tearDown();
        return problem;
    }
    return std::nullopt;
}

std::optional<QString> TunnelNetwork::build(const TunnelNetworkSettings& settings) {
    if (const auto existing = describeLink(settings.device)) {
        if (!isOwnTun(*existing, ownerUserId_)) {
            return QStringLiteral("another network device is named %1").arg(settings.device);
        }
        IpCommand::run({QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"),
                        settings.device});
    }
    const QString& device = settings.device;
    const QList<QStringList> steps{
        {QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), device,
         QStringLiteral("mode"), QStringLiteral("tun"), QStringLiteral("user"),
         number(ownerUserId_)},
        {QStringLiteral("address"), QStringLiteral("add"),
         QStringLiteral("%1/%2").arg(settings.address.toString()).arg(settings.prefixLength),
         QStringLiteral("dev"), device},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), device,
         QStringLiteral("mtu"), number(settings.mtu), QStringLiteral("up")},
        {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("replace"),
         QStringLiteral("default"), QStringLiteral("dev"), device, QStringLiteral("table"),
         number(routingTable)},
    };
    for (const auto& step : steps) {
        if (const auto done = IpCommand::run(step); !done.ok) {
            return done.problem;
        }
    }
    if (auto problem = addRules(QStringLiteral("-4"))) {
        return problem;
    }
    // IPv6 is refused, not carried: the engine sends it nowhere either.
    if (ipv6Available()) {
        const auto refused = IpCommand::run(
            {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("replace"),
             QStringLiteral("unreachable"), QStringLiteral("default"), QStringLiteral("table"),
             number(routingTable)});
        if (!refused.ok) {
            return refused.problem;
        }
        if (auto problem = addRules(QStringLiteral("-6"))) {
            return problem;
        }
    }
    if (!settings.dnsServer.isNull()) {
        const auto link = describeLink(device);
        const int index = link ? link->value(QStringLiteral("ifindex")).toInt() : 0;
        if (auto problem = ResolvedDns::apply(index, settings.dnsServer)) {
            qCWarning(lcProvider).noquote()
                << "DNS for the tunnel is not set (" + *problem +
                       "); name lookups follow the system's own resolver settings";
        }
    }
    return std::nullopt;
}

void TunnelNetwork::tearDown() {
    if (!settings_) {
        return;
    }
    removeEverything(settings_->device, ownerUserId_);
    QFile::remove(recordFile_);
    settings_.reset();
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
