#include "provider/tunnel_network.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <net/if.h>
#include <algorithm>
#include <cstring>
#include <pwd.h>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/provider_installation.h"
#include "provider/ip_command.h"
#include "provider/provider_log.h"
#include "provider/resolved_dns.h"
#include "provider/tunnel_filter.h"

namespace tovani::provider {

namespace {

const QString kFour = QStringLiteral("-4");
const QString kSix = QStringLiteral("-6");

// One line of set-up and the line that undoes it (none: it goes with the device).
using Step = std::pair<QString, QString>;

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
// Of any user when none is named.
bool isOwnTun(const QJsonObject& link, std::optional<uint> owner) {
    const auto info = link.value(QStringLiteral("linkinfo")).toObject();
    if (info.value(QStringLiteral("info_kind")).toString() != QStringLiteral("tun")) {
        return false;
    }
    if (!owner) {
        return true;
    }
    const uint ownerUserId = *owner;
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

QAbstractSocket::NetworkLayerProtocol protocolOf(const QString& family) {
    return family == kSix ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
}

// The rule that sends everything but the engine's own into the tunnel, by its full selector.
QString tunnelRuleSelector() {
    return QStringLiteral("priority %1 not fwmark %2 table %3")
        .arg(number(TunnelNetwork::tunnelRulePriority), markText(),
             number(TunnelNetwork::routingTable));
}

// The rules of one family, by their full selectors (the tunnel's protocol
// included): the engine's own sockets and the directly reached networks to
// main, the rest into the tunnel's table.
QStringList ruleSelectors(const QString& family, const QHostAddress& resolver) {
    QStringList selectors{QStringLiteral("priority %1 fwmark %2 table main")
                              .arg(number(TunnelNetwork::engineRulePriority), markText())};
    // A resolver inside a direct network is still asked through the tunnel.
    if (resolver.protocol() == protocolOf(family)) {
        selectors.append(QStringLiteral("priority %1 to %2 table %3")
                             .arg(number(TunnelNetwork::resolverRulePriority), resolver.toString(),
                                  number(TunnelNetwork::routingTable)));
    }
    for (const auto& network : TunnelFilter::directNetworks(protocolOf(family))) {
        selectors.append(QStringLiteral("priority %1 to %2 table main")
                             .arg(number(TunnelNetwork::directRulePriority), network));
    }
    selectors.append(tunnelRuleSelector());
    for (auto& selector : selectors) {
        selector += QStringLiteral(" protocol %1").arg(TunnelNetwork::routeProtocol);
    }
    return selectors;
}

// The set-up of one family, each line with its undo line. IPv4 reaches the TUN
// device; IPv6 is refused, not carried: the engine sends it nowhere either.
QList<Step> steps(const QString& family, const TunnelNetworkSettings& settings, uint user) {
    const QString& device = settings.device;
    QList<Step> steps;
    if (family == kFour) {
        const auto route = QStringLiteral("default dev %1 table %2 proto %3")
                               .arg(device, number(TunnelNetwork::routingTable),
                                    number(TunnelNetwork::routeProtocol));
        steps = {
            {QStringLiteral("tuntap add dev %1 mode tun user %2").arg(device, number(user)), {}},
            {QStringLiteral("address add %1/%2 dev %3")
                 .arg(settings.address.toString(), number(settings.prefixLength), device),
             {}},
            {QStringLiteral("link set dev %1 mtu %2 up").arg(device, number(settings.mtu)), {}},
            {QStringLiteral("route add ") + route, QStringLiteral("route del ") + route},
        };
    } else {
        const auto route =
            QStringLiteral("unreachable default table %1 proto %2")
                .arg(number(TunnelNetwork::routingTable), number(TunnelNetwork::routeProtocol));
        steps = {{QStringLiteral("route add ") + route, QStringLiteral("route del ") + route}};
    }
    for (const auto& selector : ruleSelectors(family, settings.dnsServer)) {
        steps.append(
            {QStringLiteral("rule add ") + selector, QStringLiteral("rule del ") + selector});
    }
    return steps;
}

bool exists(const QString& device) {
    return ::if_nametoindex(device.toLocal8Bit().constData()) != 0;
}

// The undo lines a set-up of `device` and `resolver` writes for `family`
// (without a device, those that do not name it).
QStringList knownUndo(const QString& device, const QHostAddress& resolver, const QString& family) {
    TunnelNetworkSettings shape;
    shape.device = device;
    shape.dnsServer = resolver;
    QStringList known;
    for (const auto& [line, undo] : steps(family, shape, 0)) {
        if (!undo.isEmpty() && (!device.isEmpty() || !undo.contains(QStringLiteral(" dev ")))) {
            known.append(undo);
        }
    }
    return known;
}

// What the record names that may still be read from a file: a record a set-up
// writes, of this network namespace, of another, or why it is neither.
struct CheckedRecord {
    std::optional<TunnelNetworkRecord> here;
    bool elsewhere = false;
    QString problem;
};

// The record `content` (of `path`) holds when every field and line of it is
// what a set-up writes; else why not. Nothing of a record that fails is ever run.
CheckedRecord checkedRecord(const QJsonObject& content, const QString& path) {
    const auto problem = [&](const QString& why) {
        return CheckedRecord{
            std::nullopt, false,
            QStringLiteral("the record %1 is none a tunnel writes (%2)").arg(path, why)};
    };
    auto parsed = TunnelNetworkRecord::fromJson(content);
    if (auto* why = std::get_if<QString>(&parsed)) {
        return problem(*why);
    }
    auto& record = std::get<TunnelNetworkRecord>(parsed);
    if (record.networkNamespace.isEmpty()) {
        return problem(QStringLiteral("it names no network namespace"));
    }
    for (const auto& family : {kFour, kSix}) {
        if (record.undo(family).isEmpty()) {
            continue;
        }
        if (record.device.isEmpty()) {
            return problem(QStringLiteral("it names lines but no device"));
        }
        const auto known = knownUndo(record.device, record.resolver, family);
        for (const auto& undo : record.undo(family)) {
            if (!known.contains(undo)) {
                return problem(QStringLiteral("it names lines no set-up of its device adds"));
            }
        }
    }
    if (record.networkNamespace != TunnelNetworkRecord::thisNetworkNamespace()) {
        return {std::nullopt, true, {}};
    }
    return {record, false, {}};
}

// `user`'s record in `folder`, checked.
CheckedRecord readChecked(const NetworkOwnerFolder& folder, uid_t user) {
    const auto read = folder.readRecord(user);
    switch (read.state) {
    case NetworkOwnerFolder::Record::State::absent:
        return {};
    case NetworkOwnerFolder::Record::State::untrusted:
        return {std::nullopt, false, read.problem};
    case NetworkOwnerFolder::Record::State::trusted:
        break;
    }
    return checkedRecord(read.content, folder.recordPath(user));
}

// A device to remove while it is a TUN device of `owner` (of any user when none).
struct OwnedDevice {
    QString name;
    std::optional<uint> owner;
};

// Runs `undo4` and `undo6` (each line by itself: one that finds nothing does
// not keep the others from running), then removes each of `devices` that is
// a TUN device of its owner.
void removeLines(const QStringList& undo4, const QStringList& undo6,
                 const QList<OwnedDevice>& devices) {
    if (ipv6Available() && !undo6.isEmpty()) {
        IpCommand::batch(kSix, undo6, true);
    }
    auto undo = undo4;
    for (const auto& device : devices) {
        if (device.name.isEmpty() || !exists(device.name)) {
            continue;
        }
        if (const auto link = describeLink(device.name); link && isOwnTun(*link, device.owner)) {
            undo.append(QStringLiteral("link del dev %1").arg(device.name));
        } else {
            qCWarning(lcProvider).noquote()
                << QStringLiteral("the device %1 is no TUN device of %2; it stays")
                       .arg(device.name, device.owner ? QStringLiteral("user %1").arg(*device.owner)
                                                      : QStringLiteral("a tunnel"));
        }
    }
    if (!undo.isEmpty()) {
        IpCommand::batch(kFour, undo, true);
    }
}

// `lines`, last added first.
QStringList reversed(QStringList lines) {
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// Removes the rules, routes and device `record` names (the device only while
// it is this user's TUN device), last added first; the filter stays.
void removeRoutes(TunnelNetworkRecord& record, uint ownerUserId) {
    removeLines(reversed(record.undo4), reversed(record.undo6), {{record.device, ownerUserId}});
    record.undo4.clear();
    record.undo6.clear();
    record.device.clear();
}

// Removes an ended set-up: what the `claims` (each user's record) name, and
// what a set-up of each device and resolver they or the kernel name adds,
// every line by its full selector; the devices the claims name while they are
// their users' TUN devices, those the tunnel's table routes to while they are
// TUN devices of `routedDeviceOwner` (any user's when none). The filter stays.
void liftRoutes(const QList<std::pair<uint, TunnelNetworkRecord>>& claims,
                const KernelSetUp& kernel, std::optional<uint> routedDeviceOwner) {
    QStringList names = kernel.devices;
    QList<QHostAddress> resolvers = kernel.resolvers;
    QList<OwnedDevice> devices;
    QStringList undo4;
    QStringList undo6;
    for (const auto& [user, record] : claims) {
        undo4 += record.undo4;
        undo6 += record.undo6;
        if (!record.device.isEmpty()) {
            devices.append({record.device, user});
            if (!names.contains(record.device)) {
                names.append(record.device);
            }
        }
        if (!record.resolver.isNull() && !resolvers.contains(record.resolver)) {
            resolvers.append(record.resolver);
        }
    }
    for (const auto& name : kernel.devices) {
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const OwnedDevice& device) { return device.name == name; })) {
            devices.append({name, routedDeviceOwner});
        }
    }
    if (names.isEmpty()) {
        names.append(QString());
    }
    resolvers.append(QHostAddress());
    for (const auto& name : names) {
        for (const auto& resolver : resolvers) {
            for (const auto& [family, lines] : {std::pair{kFour, &undo4}, {kSix, &undo6}}) {
                for (const auto& line : knownUndo(name, resolver, family)) {
                    if (!lines->contains(line)) {
                        lines->append(line);
                    }
                }
            }
        }
    }
    removeLines(reversed(undo4), reversed(undo6), devices);
}

// Whether the kill-switch file a record names exists.
bool killSwitchHolds(const TunnelNetworkRecord& record) {
    return QFileInfo(record.keepFilter).isAbsolute() && QFile::exists(record.keepFilter);
}

// The line of a batch that failed (from 1), or nothing when the output does not tell.
std::optional<qsizetype> failedLine(const QString& problem) {
    static const QRegularExpression pattern(QStringLiteral("Command failed -:(\\d+)"));
    const auto match = pattern.match(problem);
    bool ok = false;
    const auto line = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
    return ok && line >= 1 ? std::optional<qsizetype>(line) : std::nullopt;
}

// The root command that removes what ended tunnels of any user left.
QString administratorCleanUp() {
    return QStringLiteral("sudo %1 --clean-up --all-users")
        .arg(platform::ProviderInstallation::standard().installedProgram);
}

QString ownerAlive(const std::optional<NetworkOwnerFolder::LockHolder>& holder,
                   const QString& folder) {
    auto reason = QStringLiteral("another tunnel (of this or another user) owns the network "
                                 "set-up; disconnect it first");
    // Only a holder seen holding is named: the pid that took the lock stays
    // listed after it ended, while a child of its holds the lock.
    if (!holder || !holder->confirmed) {
        return reason + QStringLiteral(". If no tunnel runs, an administrator finds the process "
                                       "that holds it with: sudo fuser -v %1")
                            .arg(folder);
    }
    const auto who =
        QStringLiteral("Process %1%2")
            .arg(holder->pid)
            .arg(holder->user ? QStringLiteral(" of user %1").arg(*holder->user) : QString());
    if (holder->pid <= 1) {
        return reason + QStringLiteral(". %1 holds it").arg(who);
    }
    return reason + QStringLiteral(". %1 holds it; if no tunnel runs, an administrator ends that "
                                   "process with: sudo kill %2")
                        .arg(who)
                        .arg(holder->pid);
}

} // namespace

TunnelNetwork::Files TunnelNetwork::Files::in(const QString& runtimeFolder, const QString& name) {
    // The kill-switch file is the configuration's own, kept by the app while its rule is on.
    return {runtimeFolder, NetworkOwnerFolder::Kind::userPrivate,
            QDir(runtimeFolder).absoluteFilePath(name + QStringLiteral(".on-demand"))};
}

TunnelNetwork::Files TunnelNetwork::Files::machineWide(const QString& ownerFolder,
                                                       const QString& runtimeFolder,
                                                       const QString& name) {
    auto files = in(runtimeFolder, name);
    files.ownerFolder = ownerFolder;
    files.kind = NetworkOwnerFolder::Kind::machineWide;
    return files;
}

TunnelNetwork::Files TunnelNetwork::Files::forThisProcess(const QString& runtimeFolder,
                                                          const QString& name) {
    // Root, or any holder of the privilege on the host itself, shares the host
    // with the group's members; a namespace of one's own is one's own.
    const bool host = platform::processHasNetworkPrivilege() && platform::inInitialUserNamespace();
    const bool chosen = !platform::runsWithRaisedPrivilege() &&
                        !qEnvironmentVariable("TOVANI_NETWORK_OWNER_FOLDER").isEmpty();
    if (platform::runsWithRaisedPrivilege() || host || chosen) {
        return machineWide(platform::ProviderInstallation::networkOwnerFolder(), runtimeFolder,
                           name);
    }
    return in(runtimeFolder, name);
}

QString TunnelNetwork::Files::record(uid_t user) const {
    return QDir(ownerFolder).filePath(NetworkOwnerFolder::recordName(user));
}

TunnelNetwork::TunnelNetwork(Files files, uint ownerUserId)
    : files_(std::move(files)), ownerUserId_(ownerUserId) {}

TunnelNetwork::~TunnelNetwork() {
    // A filter the kill switch kept stays when the process leaves.
    if (settings_) {
        tearDown();
    }
}

KernelSetUp KernelSetUp::now() {
    KernelSetUp kernel;
    const auto tagged = [](const QJsonObject& entry) {
        return entry.value(QStringLiteral("protocol")).toString() ==
               number(TunnelNetwork::routeProtocol);
    };
    const auto shown = [](const QStringList& arguments) {
        const auto listed = IpCommand::run(QStringList{QStringLiteral("-j")} + arguments);
        return listed.ok ? QJsonDocument::fromJson(listed.output.toUtf8()).array() : QJsonArray();
    };
    QStringList families{kFour};
    if (ipv6Available()) {
        families.append(kSix);
    }
    for (const auto& family : families) {
        for (const auto& value : shown({family, QStringLiteral("rule"), QStringLiteral("show")})) {
            const auto rule = value.toObject();
            const auto priority = rule.value(QStringLiteral("priority")).toInt();
            if (!tagged(rule) || priority < TunnelNetwork::engineRulePriority ||
                priority > TunnelNetwork::tunnelRulePriority) {
                continue;
            }
            kernel.tagged = true;
            const QHostAddress resolver(rule.value(QStringLiteral("dst")).toString());
            if (priority == TunnelNetwork::resolverRulePriority &&
                resolver.protocol() == QAbstractSocket::IPv4Protocol &&
                !kernel.resolvers.contains(resolver)) {
                kernel.resolvers.append(resolver);
            }
        }
        for (const auto& value :
             shown({family, QStringLiteral("route"), QStringLiteral("show"),
                    QStringLiteral("table"), number(TunnelNetwork::routingTable)})) {
            const auto route = value.toObject();
            if (!tagged(route)) {
                continue;
            }
            kernel.tagged = true;
            const auto device = route.value(QStringLiteral("dev")).toString();
            if (!route.contains(QStringLiteral("type")) &&
                TunnelNetworkSettings::isDeviceName(device) && !kernel.devices.contains(device)) {
                kernel.devices.append(device);
            }
        }
    }
    kernel.filter = TunnelFilter::isInstalled();
    return kernel;
}

std::variant<TunnelNetwork::Owned, TunnelNetwork::Refusal> TunnelNetwork::takeOwnership() {
    using Kind = Refusal::Kind;
    // Holding the lock, this tunnel's set-up is what it recorded in this run.
    if (folder_) {
        return Owned{record_, {}};
    }
    auto opened = NetworkOwnerFolder::open(files_.ownerFolder, files_.kind);
    if (auto* problem = std::get_if<QString>(&opened)) {
        return Refusal{Kind::leftAlone, *problem};
    }
    folder_.emplace(std::move(std::get<NetworkOwnerFolder>(opened)));
    if (!folder_->tryLock()) {
        const auto holder = folder_->lockHolder();
        folder_.reset();
        return Refusal{Kind::ownerLives, ownerAlive(holder, files_.ownerFolder)};
    }
    const auto refuse = [this](const QString& reason) {
        releaseOwnership();
        return Refusal{Kind::leftAlone, reason};
    };
    const auto path = folder_->recordPath(ownerUserId_);
    const auto own = readChecked(*folder_, ownerUserId_);
    if (own.elsewhere) {
        return refuse(QStringLiteral("the record %1 was made in another network namespace and "
                                     "is left alone: a clean-up there removes it (once that "
                                     "namespace is gone: rm %1)")
                          .arg(path));
    }
    const auto kernel = KernelSetUp::now();
    if (!kernel.any()) {
        // Nothing of a set-up is in place: no file, this user's or another's, decides anything.
        if (!folder_->removeRecord(ownerUserId_)) {
            return refuse(
                QStringLiteral("%1, and this user cannot remove it; an administrator "
                               "removes it with: %2")
                    .arg(own.problem.isEmpty() ? path : own.problem, administratorCleanUp()));
        }
        TunnelNetworkRecord fresh;
        fresh.networkNamespace = TunnelNetworkRecord::thisNetworkNamespace();
        return Owned{fresh, kernel};
    }
    if (own.here) {
        return Owned{*own.here, kernel};
    }
    for (const auto& name : folder_->entries()) {
        const auto user = NetworkOwnerFolder::recordUser(name);
        if (user && *user != ownerUserId_ && readChecked(*folder_, *user).here) {
            return refuse(QStringLiteral("the network set-up of the tunnel of user %1, which "
                                         "ended, is still in place; that user's next connect or "
                                         "clean-up removes it, or an administrator with: %2")
                              .arg(*user)
                              .arg(administratorCleanUp()));
        }
    }
    return refuse(
        QStringLiteral("the network set-up of a tunnel that ended is still in place "
                       "and no record says whose it is%1; an administrator removes it "
                       "with: %2")
            .arg(own.problem.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(own.problem),
                 administratorCleanUp()));
}

void TunnelNetwork::releaseOwnership() {
    if (folder_) {
        folder_->unlock();
        folder_.reset();
    }
}

std::optional<QString> TunnelNetwork::saveRecord() {
    return folder_->writeRecord(ownerUserId_, record_.toJson(ownerUserId_));
}

bool TunnelNetwork::removeLeftovers(const Files& files, uint ownerUserId) {
    return liftLeftovers(files, ownerUserId, true);
}

bool TunnelNetwork::liftLeftovers(const Files& files, uint ownerUserId, bool honourKillSwitch) {
    // No folder, no record: nothing was set up to clean. A set-up still says
    // how to install the folder; a run that sets nothing up (a simulated
    // tunnel, even root's) has no use for that advice.
    if (files.kind == NetworkOwnerFolder::Kind::machineWide &&
        !QFileInfo::exists(files.ownerFolder)) {
        return true;
    }
    TunnelNetwork network(files, ownerUserId);
    auto taken = network.takeOwnership();
    if (auto* refusal = std::get_if<Refusal>(&taken)) {
        if (refusal->kind == Refusal::Kind::ownerLives) {
            return false;
        }
        qCWarning(lcProvider).noquote() << "nothing is cleaned up:" << refusal->reason;
        return true;
    }
    auto& owned = std::get<Owned>(taken);
    if (!owned.kernel.any()) {
        network.releaseOwnership();
        return true;
    }
    qCInfo(lcProvider) << "removing the network set-up a previous tunnel of this user left";
    auto& recorded = owned.record;
    liftRoutes({{ownerUserId, recorded}}, owned.kernel, ownerUserId);
    if (honourKillSwitch && recorded.filter && killSwitchHolds(recorded)) {
        qCInfo(lcProvider) << "the kill switch holds: the filter stays until the tunnel is back";
        recorded.owner.reset();
        recorded.undo4.clear();
        recorded.undo6.clear();
        recorded.device.clear();
        network.record_ = recorded;
        network.saveRecord();
    } else {
        if (owned.kernel.filter) {
            TunnelFilter::remove();
        }
        network.folder_->removeRecord(ownerUserId);
    }
    network.releaseOwnership();
    return true;
}

void TunnelNetwork::removeEveryUsersLeftovers(const Files& files) {
    auto opened = NetworkOwnerFolder::open(files.ownerFolder, files.kind);
    if (auto* problem = std::get_if<QString>(&opened)) {
        qCWarning(lcProvider).noquote() << "nothing is cleaned up:" << *problem;
        return;
    }
    auto& folder = std::get<NetworkOwnerFolder>(opened);
    if (!folder.tryLock()) {
        qCWarning(lcProvider).noquote()
            << "nothing is cleaned up:" << ownerAlive(folder.lockHolder(), files.ownerFolder);
        return;
    }
    // Every running tunnel holds the lock this clean-up holds now, so no
    // owner lives, whatever process a record names: a member may name any.
    QList<std::pair<uint, TunnelNetworkRecord>> claims;
    for (const auto& name : folder.entries()) {
        const auto user = NetworkOwnerFolder::recordUser(name);
        const auto checked = user ? readChecked(folder, *user) : CheckedRecord{};
        if (checked.here) {
            claims.append({*user, *checked.here});
            continue;
        }
        const auto path = QDir(files.ownerFolder).filePath(name);
        if (checked.elsewhere) {
            qCInfo(lcProvider).noquote()
                << QStringLiteral("left %1 alone: it was made in another network namespace, "
                                  "where a clean-up removes it")
                       .arg(path);
            continue;
        }
        const auto why = user ? checked.problem : QStringLiteral("no record's name");
        if (folder.removeEntry(name)) {
            qCWarning(lcProvider).noquote()
                << QStringLiteral("removed %1, no record of a tunnel's (%2); nothing of it ran")
                       .arg(path, why.isEmpty() ? QStringLiteral("%1 is empty").arg(path) : why);
        } else {
            qCWarning(lcProvider).noquote()
                << QStringLiteral("cannot remove %1 (%2): %3")
                       .arg(path, why, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    const auto kernel = KernelSetUp::now();
    if (kernel.any()) {
        liftRoutes(claims, kernel, std::nullopt);
        if (kernel.filter) {
            TunnelFilter::remove();
        }
        const auto filter =
            kernel.filter ? QStringLiteral(", its filter (the kill switch) included") : QString();
        if (claims.isEmpty()) {
            qCInfo(lcProvider).noquote()
                << QStringLiteral("removed the network set-up an ended tunnel left, which no "
                                  "record described%1")
                       .arg(filter);
        }
        for (const auto& [user, record] : claims) {
            qCInfo(lcProvider).noquote()
                << QStringLiteral("removed the network set-up the ended tunnel of user %1 left%2")
                       .arg(user)
                       .arg(filter);
        }
    } else {
        qCInfo(lcProvider) << "no ended tunnel left a network set-up here";
    }
    for (const auto& [user, record] : claims) {
        folder.removeRecord(user);
    }
    folder.unlock();
}

std::optional<QString> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    auto taken = takeOwnership();
    if (auto* refusal = std::get_if<Refusal>(&taken)) {
        return refusal->reason;
    }
    // What this tunnel or an ended one of this user set up goes; the filter is
    // replaced below, without a gap.
    auto& owned = std::get<Owned>(taken);
    liftRoutes({{ownerUserId_, owned.record}}, owned.kernel, ownerUserId_);
    settings_.reset();
    record_ = TunnelNetworkRecord{ProcessIdentity::current(),
                                  owned.record.networkNamespace,
                                  settings.device,
                                  settings.dnsServer,
                                  files_.keepFilter,
                                  owned.record.filter || owned.kernel.filter,
                                  {},
                                  {}};
    if (auto problem = saveRecord()) {
        releaseOwnership();
        return problem;
    }
    settings_ = settings;
    if (auto problem = build(settings)) {
        tearDown(Ending::unexpected);
        return problem;
    }
    return std::nullopt;
}

std::optional<QString> TunnelNetwork::addSteps(const QString& family, const QList<Step>& steps) {
    QStringList lines;
    for (const auto& [line, undo] : steps) {
        lines.append(line);
        if (!undo.isEmpty()) {
            record_.undo(family).append(undo);
        }
    }
    if (auto problem = saveRecord()) {
        return problem;
    }
    const auto added = IpCommand::batch(family, lines);
    if (added.ok) {
        return std::nullopt;
    }
    // The lines before the failed one ran; the failed one and the rest did not.
    const auto ran = failedLine(added.problem).value_or(1) - 1;
    for (qsizetype index = steps.size() - 1; index >= ran; --index) {
        if (!steps.at(index).second.isEmpty()) {
            record_.undo(family).removeLast();
        }
    }
    saveRecord();
    return added.problem;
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
    record_.filter = true;
    if (auto problem = saveRecord()) {
        return problem;
    }
    if (auto problem =
            TunnelFilter::install(device, engineMark, ownerUserId_, settings.dnsServer)) {
        return problem;
    }
    if (auto problem = addSteps(kFour, steps(kFour, settings, ownerUserId_))) {
        return problem;
    }
    if (ipv6Available()) {
        if (auto problem = addSteps(kSix, steps(kSix, settings, ownerUserId_))) {
            return problem;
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

void TunnelNetwork::tearDown(Ending ending) {
    if (!folder_) {
        // A requested end also lifts a filter that an earlier tunnel's unexpected end kept.
        if (ending == Ending::requested) {
            liftLeftovers(files_, ownerUserId_, false);
        }
        return;
    }
    // What this run set up goes, as it recorded it; the folder decides nothing.
    removeRoutes(record_, ownerUserId_);
    // An unexpected end keeps the filter under the kill switch.
    if (record_.filter && ending == Ending::unexpected && QFile::exists(record_.keepFilter)) {
        qCWarning(lcProvider) << "the kill switch holds: the filter stays until the tunnel is "
                                 "back, or until it is turned off";
        record_.owner.reset();
        if (auto problem = saveRecord()) {
            qCWarning(lcProvider).noquote() << "the kept filter is not recorded:" << *problem;
        }
    } else {
        if (record_.filter) {
            TunnelFilter::remove();
        }
        folder_->removeRecord(ownerUserId_);
    }
    record_ = {};
    settings_.reset();
    releaseOwnership();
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
    const auto rules = IpCommand::run(QStringList{QStringLiteral("-j"), QStringLiteral("-4"),
                                                  QStringLiteral("rule"), QStringLiteral("show")} +
                                      tunnelRuleSelector().split(u' '));
    return rules.ok && !QJsonDocument::fromJson(rules.output.toUtf8()).array().isEmpty();
}

} // namespace tovani::provider
