#include "provider/tunnel_network.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/on_demand_marker.h"
#include "platform/netext/linux/provider_installation.h"
#include "provider/ip_command.h"
#include "provider/link_table.h"
#include "provider/provider_log.h"
#include "provider/resolved_dns.h"
#include "provider/rule_table.h"
#include "provider/running_providers.h"
#include "provider/tunnel_filter.h"

namespace tovani::provider {

namespace {

// The longest a set-up waits for a clean-up that holds the owner lock.
constexpr auto kCleanUpWait = std::chrono::seconds(3);
// The longest an ended tunnel's engine may take to let its device go once its
// provider died (it is told to leave when its parent does).
constexpr auto kEngineExitWait = std::chrono::seconds(3);
constexpr auto kEngineExitPoll = std::chrono::milliseconds(100);

const QString kFour = QStringLiteral("-4");
const QString kSix = QStringLiteral("-6");

// One line of set-up and the line that undoes it (none: it goes with the device).
using Step = std::pair<QString, QString>;

QString number(qint64 value) {
    return QString::number(value);
}

// A table, protocol, priority or mark in a line: that number whatever names exist.
QString numeral(quint32 value) {
    return IpCommand::numberInLine(value);
}

// The main table by its number, as an administrator may give its name to another.
constexpr quint32 kMainTable = RT_TABLE_MAIN;

// A tunnel's device of `owner` (of any user when none is named).
bool isTunOf(const NetworkLink& link, std::optional<uint> owner) {
    return link.isTunnelDevice() && (!owner || link.owner == uid_t(*owner));
}

QAbstractSocket::NetworkLayerProtocol protocolOf(const QString& family) {
    return family == kSix ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol;
}

// The rule that sends everything but the engine's own into the tunnel, by its full selector.
QString tunnelRuleSelector() {
    return QStringLiteral("priority %1 not fwmark %2 table %3")
        .arg(numeral(TunnelNetwork::tunnelRulePriority), numeral(TunnelNetwork::engineMark),
             numeral(TunnelNetwork::routingTable));
}

// The rules of one family, by their full selectors (the tunnel's protocol
// included): the engine's own sockets and the directly reached networks to
// main, the rest into the tunnel's table.
QStringList ruleSelectors(const QString& family, const QHostAddress& resolver) {
    QStringList selectors{QStringLiteral("priority %1 fwmark %2 table %3")
                              .arg(numeral(TunnelNetwork::engineRulePriority),
                                   numeral(TunnelNetwork::engineMark), numeral(kMainTable))};
    // A resolver inside a direct network is still asked through the tunnel.
    if (resolver.protocol() == protocolOf(family)) {
        selectors.append(QStringLiteral("priority %1 to %2 table %3")
                             .arg(numeral(TunnelNetwork::resolverRulePriority), resolver.toString(),
                                  numeral(TunnelNetwork::routingTable)));
    }
    for (const auto& network : TunnelFilter::directNetworks(protocolOf(family))) {
        selectors.append(
            QStringLiteral("priority %1 to %2 table %3")
                .arg(numeral(TunnelNetwork::directRulePriority), network, numeral(kMainTable)));
    }
    selectors.append(tunnelRuleSelector());
    for (auto& selector : selectors) {
        selector += QStringLiteral(" protocol ") + numeral(TunnelNetwork::routeProtocol);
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
                               .arg(device, numeral(TunnelNetwork::routingTable),
                                    numeral(TunnelNetwork::routeProtocol));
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
                .arg(numeral(TunnelNetwork::routingTable), numeral(TunnelNetwork::routeProtocol));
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

// Removes `undo4` and `undo6` (each line by itself: one that finds nothing
// does not keep the others from running), then each of `devices` that is a
// TUN device of `owner` (of any user when none).
void removeLines(const QStringList& undo4, const QStringList& undo6, const QStringList& devices,
                 std::optional<uint> owner) {
    if (IpCommand::ipv6Available() && !undo6.isEmpty()) {
        IpCommand::batch(kSix, undo6, true);
    }
    auto undo = undo4;
    for (const auto& device : devices) {
        if (device.isEmpty() || !exists(device)) {
            continue;
        }
        if (const auto link = LinkTable::named(device); link && isTunOf(*link, owner)) {
            undo.append(QStringLiteral("link del dev %1").arg(device));
        } else {
            qCWarning(lcProvider).noquote()
                << QStringLiteral("the device %1 is no TUN device of %2; it stays")
                       .arg(device, owner ? QStringLiteral("user %1").arg(*owner)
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

// Removes the rules and routes of an ended set-up as the kernel shows it:
// what a set-up of each device and resolver it names adds, every line by its
// full selector; the TUN devices it shows of `owner` (of any user when none).
// The filter stays.
void liftRoutes(const KernelSetUp& kernel, std::optional<uint> owner) {
    QStringList names = kernel.routed;
    QStringList devices;
    for (const auto& device : kernel.devices) {
        if (!owner || device.owner == uid_t(*owner)) {
            devices.append(device.name);
        }
        if (!names.contains(device.name)) {
            names.append(device.name);
        }
    }
    names.append(QString());
    auto resolvers = kernel.resolvers;
    resolvers.append(QHostAddress());
    QStringList undo4;
    QStringList undo6;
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
    removeLines(reversed(undo4), reversed(undo6), devices, owner);
}

// What a removal left of `user`'s set-up (of any user's when none), read
// while the lock is still held, so a tunnel that starts after is not taken
// for it: nothing when all of it went.
struct Remains {
    // What stays, or why the kernel cannot tell.
    QString what;
    bool unreadable = false;
    // The filter is among what stays.
    bool filter = false;
};
std::optional<Remains> remainsOf(std::optional<uid_t> user, bool filterCounts) {
    const auto after = KernelSetUp::now();
    if (const auto* problem = std::get_if<QString>(&after)) {
        return Remains{*problem, true, false};
    }
    const auto stays = std::get<KernelSetUp>(after).liftedBy(user, !filterCounts);
    if (!stays.any()) {
        return std::nullopt;
    }
    return Remains{stays.described(), false, stays.filter};
}

// Whether the kill switch of any configuration of this user is on: the user's
// kept filter guards all of them, so a clean-up run for one configuration
// leaves the filter kept for another.
bool anyKillSwitchOn(const TunnelNetwork::Files& files) {
    const QFileInfo keepFilter(files.keepFilter);
    return keepFilter.exists() || !keepFilter.dir()
                                       .entryList({platform::OnDemandMarker::pattern()},
                                                  QDir::Files | QDir::NoDotAndDotDot)
                                       .isEmpty();
}

// A filter kept for the kill switch goes after all when the switch was turned
// off while the lock was held: the clean-up started for that found the lock
// held and left. Asked last before the lock goes, so no turn-off falls between.
void dropFilterKeptPastItsSwitch(bool kept, const std::function<bool()>& switchOn) {
    if (kept && !switchOn()) {
        qCInfo(lcProvider) << "the kill switch was turned off meanwhile: the filter goes";
        TunnelFilter::remove();
    }
}

// The user the kernel names for a set-up another tunnel holds: that of a
// device still open, else the first it names; none when it names none.
std::optional<uid_t> namedOwner(const KernelSetUp& kernel) {
    if (const auto* live = kernel.attachedDevice(); live && live->owner) {
        return live->owner;
    }
    const auto owners = kernel.owners();
    return owners.isEmpty() ? std::nullopt : std::optional(owners.first());
}

// What the kernel shows of `user`'s ended set-up beside another tunnel's,
// which `user` may not lift: the devices and the filter it names as theirs, the
// filter apart while the kill switch keeps it. Nothing while a device of
// `user`'s is open: a live tunnel of theirs (of another runtime folder) holds
// all that is in place.
KernelSetUp endedBeside(const KernelSetUp& kernel, uid_t user, bool filterKept) {
    KernelSetUp mine;
    const auto ownedBy = [user](const KernelSetUp::Device& device) {
        return device.owner == user;
    };
    if (std::any_of(kernel.devices.begin(), kernel.devices.end(),
                    [&](const auto& device) { return device.attached && ownedBy(device); })) {
        return mine;
    }
    mine.filter = kernel.filter && !filterKept && kernel.filterOwners.contains(user);
    if (mine.filter) {
        mine.filterOwners = {user};
    }
    std::copy_if(kernel.devices.begin(), kernel.devices.end(), std::back_inserter(mine.devices),
                 ownedBy);
    return mine;
}

// The line of a batch that failed (from 1), or nothing when the output does not tell.
std::optional<qsizetype> failedLine(const QString& problem) {
    static const QRegularExpression pattern(QStringLiteral("Command failed -:(\\d+)"));
    const auto match = pattern.match(problem);
    bool ok = false;
    const auto line = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
    return ok && line >= 1 ? std::optional<qsizetype>(line) : std::nullopt;
}

// Who took a held lock, for messages: "Process 42 of user 1000 took it".
QString takerOf(const NetworkOwnerFolder::LockHolder& holder) {
    if (holder.gone) {
        return holder.pid > 0
                   ? QStringLiteral("The process that took it (pid %1) has ended").arg(holder.pid)
                   : QStringLiteral("The process that took it has ended, or runs "
                                    "where this one cannot see it");
    }
    return QStringLiteral("Process %1%2 took it")
        .arg(holder.pid)
        .arg(holder.user ? QStringLiteral(" of user %1").arg(*holder.user) : QString());
}

QString ownerAlive(const std::optional<NetworkOwnerFolder::LockHolder>& holder) {
    const auto reason = QStringLiteral("another tunnel (of this or another user), or a moment's "
                                       "clean-up, holds the lock of the network set-up; disconnect "
                                       "that tunnel first");
    const auto takeBack =
        QStringLiteral("If no tunnel runs, an administrator takes the network set-up back with: %1")
            .arg(platform::ProviderInstallation::administratorCleanUpCommand());
    // /proc/locks lists no lock of a process it cannot show (one that ended, seen
    // from a process namespace below the machine's).
    if (!holder) {
        return reason + QStringLiteral(". %1; what it handed the lock to holds it. %2")
                            .arg(takerOf({0, std::nullopt, false, true}), takeBack);
    }
    // The pid that took the lock stays listed after it ended, while whatever
    // it handed the lock to holds it: only a holder seen holding is told to end.
    if (holder->gone) {
        return reason + QStringLiteral(". %1; what it handed the lock to holds it. %2")
                            .arg(takerOf(*holder), takeBack);
    }
    const auto who =
        QStringLiteral("Process %1%2")
            .arg(holder->pid)
            .arg(holder->user ? QStringLiteral(" of user %1").arg(*holder->user) : QString());
    if (!holder->confirmed) {
        return reason + QStringLiteral(". %1; it, or what it handed the lock to, holds it. %2")
                            .arg(takerOf(*holder), takeBack);
    }
    if (holder->pid <= 1) {
        return reason + QStringLiteral(". %1 holds it").arg(who);
    }
    return reason + QStringLiteral(". %1 holds it; if no tunnel runs, an administrator ends that "
                                   "process with: sudo kill %2")
                        .arg(who)
                        .arg(holder->pid);
}

// The other providers that hold an owner lock after up to `wait`: none once they let it go.
RunningProviders providersLetGo(std::chrono::milliseconds wait) {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto live = RunningProviders::holdingOwnerLocks();
    while (!live.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
        live = RunningProviders::holdingOwnerLocks();
    }
    return live;
}

// Removes the TUN devices `devices` (of any user) and the tunnel's routes into
// them; the rules and the filter stay.
void liftDevices(const QStringList& devices) {
    QStringList undo4;
    for (const auto& device : devices) {
        for (const auto& line : knownUndo(device, QHostAddress(), kFour)) {
            if (line.contains(QStringLiteral(" dev "))) {
                undo4.append(line);
            }
        }
    }
    removeLines(undo4, {}, devices, std::nullopt);
}

// Beside live tunnels, lifts what the kernel shows of ended ones: the TUN
// devices that no engine holds of users none of `live` runs for, with the
// routes into them, and the filter when it names only such users. The rules
// stay: they route for a live tunnel too.
void liftEndedBeside(const KernelSetUp& kernel, const RunningProviders& live) {
    QStringList ended;
    QStringList described;
    for (const auto& device : kernel.devices) {
        if (device.owner && !live.runFor(*device.owner) && !device.attached) {
            ended.append(device.name);
            described.append(
                QStringLiteral("the device %1 of user %2").arg(device.name).arg(*device.owner));
        }
    }
    const bool filter = kernel.filter && !kernel.filterOwners.isEmpty() &&
                        std::none_of(kernel.filterOwners.begin(), kernel.filterOwners.end(),
                                     [&live](uid_t owner) { return live.runFor(owner); });
    if (filter) {
        described.append(
            QStringLiteral("the filter of user %1").arg(KernelSetUp::userIds(kernel.filterOwners)));
    }
    if (described.isEmpty()) {
        qCInfo(lcProvider) << "no ended tunnel left a device or filter beside the live ones";
        return;
    }
    liftDevices(ended);
    if (filter) {
        TunnelFilter::remove();
    }
    const auto after = KernelSetUp::now();
    if (const auto* problem = std::get_if<QString>(&after)) {
        qCWarning(lcProvider).noquote()
            << QStringLiteral("cannot tell whether what ended tunnels left (%1) is gone: %2")
                   .arg(described.join(QStringLiteral(", ")), *problem);
        return;
    }
    const auto& now = std::get<KernelSetUp>(after);
    const bool stays =
        (filter && now.filter) || std::any_of(now.devices.begin(), now.devices.end(),
                                              [&ended](const KernelSetUp::Device& device) {
                                                  return ended.contains(device.name);
                                              });
    if (stays) {
        qCWarning(lcProvider).noquote()
            << QStringLiteral("not all of what ended tunnels left beside the live ones is "
                              "removed: %1 stays")
                   .arg(now.described());
        return;
    }
    qCInfo(lcProvider).noquote() << QStringLiteral(
                                        "removed what ended tunnels left beside the live ones: %1")
                                        .arg(described.join(QStringLiteral(", ")));
}

} // namespace

TunnelNetwork::Files TunnelNetwork::Files::in(const QString& runtimeFolder, const QString& name) {
    // The kill-switch file is the configuration's own, kept by the app while its rule is on.
    return {runtimeFolder, NetworkOwnerFolder::Kind::userPrivate,
            platform::OnDemandMarker::path(runtimeFolder, name)};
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

bool TunnelNetwork::Files::isConfigurationName(const QString& name) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_.-]*")));
    return pattern.match(name).hasMatch();
}

QStringList& TunnelNetwork::Added::undo(const QString& family) {
    return family == kSix ? undo6 : undo4;
}

TunnelNetwork::TunnelNetwork(Files files, uint ownerUserId)
    : files_(std::move(files)), ownerUserId_(ownerUserId) {}

TunnelNetwork::~TunnelNetwork() {
    // A filter the kill switch kept stays when the process leaves.
    if (settings_) {
        tearDown();
    }
}

std::variant<KernelSetUp, TunnelNetwork::Lift>
TunnelNetwork::takeOwnership(std::chrono::milliseconds wait, bool engineWaitedFor) {
    using Kind = Lift::Kind;
    auto opened = NetworkOwnerFolder::open(files_.ownerFolder, files_.kind);
    if (auto* problem = std::get_if<QString>(&opened)) {
        return Lift{Kind::refused, *problem, {}};
    }
    folder_.emplace(std::move(std::get<NetworkOwnerFolder>(opened)));
    if (!folder_->tryLock(wait)) {
        const auto holder = folder_->lockHolder();
        folder_.reset();
        return Lift{Kind::ownerLives, ownerAlive(holder), Holder{{}, true}};
    }
    const auto refuse = [this](Kind kind, const QString& reason,
                               std::optional<Holder> heldBy = std::nullopt) {
        releaseOwnership();
        return Lift{kind, reason, heldBy};
    };
    // A provider holding another lock (another runtime folder's, where each has
    // its own, or a folder the administrator replaced since) runs a tunnel or
    // sets one up: its device has no carrier until its engine attaches. It is
    // waited for without the lock, which would keep out the set-up it may be.
    if (!RunningProviders::holdingOwnerLocks().isEmpty()) {
        releaseOwnership();
        const auto live = providersLetGo(wait);
        if (live.isEmpty()) {
            return takeOwnership(std::chrono::milliseconds(0), engineWaitedFor);
        }
        return Lift{Kind::ownerLives,
                    QStringLiteral("a tunnel of %1 runs or is being set up; disconnect it first")
                        .arg(live.described()),
                    Holder{live.all().first().user, true}};
    }
    auto read = KernelSetUp::now();
    if (auto* problem = std::get_if<QString>(&read)) {
        return refuse(Kind::refused,
                      QStringLiteral("what is in place of a tunnel's network set-up cannot be "
                                     "read, so nothing is changed: %1")
                          .arg(*problem));
    }
    const auto& kernel = std::get<KernelSetUp>(read);
    // A device still open is a live tunnel's, whatever folder holds its lock;
    // or an engine whose provider died, which leaves a moment later. The lock
    // is let go meanwhile, so a set-up that follows is not kept waiting.
    if (const auto* live = kernel.attachedDevice()) {
        const auto refusal =
            Lift{Kind::ownerLives,
                 QStringLiteral("a tunnel %1still runs on the device %2; disconnect it first")
                     .arg(live->owner ? QStringLiteral("of user %1 ").arg(*live->owner) : QString(),
                          live->name),
                 Holder{live->owner, true}};
        const auto device = live->name;
        releaseOwnership();
        if (engineWaitedFor || !letGo(device)) {
            return refusal;
        }
        return takeOwnership(wait, true);
    }
    const auto all = kernel.owners();
    auto others = all;
    others.removeAll(uid_t(ownerUserId_));
    // The kernel says whose it is; what names no user is anybody's to lift.
    if (!others.isEmpty()) {
        return refuse(
            all.contains(uid_t(ownerUserId_)) ? Kind::refused : Kind::othersOnly,
            QStringLiteral("the network set-up of the tunnel of user %1, which ended, is still in "
                           "place (%2); that user's next connect or clean-up removes it, or an "
                           "administrator with: %3")
                .arg(KernelSetUp::userIds(others), kernel.described(),
                     platform::ProviderInstallation::administratorCleanUpCommand()),
            Holder{others.first(), false});
    }
    return kernel;
}

bool TunnelNetwork::letGo(const QString& device) {
    const auto deadline = std::chrono::steady_clock::now() + kEngineExitWait;
    for (;;) {
        const auto link = LinkTable::named(device);
        if (!link || !link->attached) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kEngineExitPoll);
    }
}

void TunnelNetwork::releaseOwnership() {
    if (folder_) {
        folder_->unlock();
        folder_.reset();
    }
}

TunnelNetwork::Leftovers TunnelNetwork::removeLeftovers(const Files& files, uint ownerUserId,
                                                        std::chrono::milliseconds wait) {
    const auto outcome = liftLeftovers(files, ownerUserId, true, wait);
    if (outcome.left != Leftovers::nothing) {
        qCWarning(lcProvider).noquote() << outcome.reason;
    } else if (!outcome.reason.isEmpty()) {
        qCInfo(lcProvider).noquote() << outcome.reason;
    }
    return outcome.left;
}

TunnelNetwork::Outcome TunnelNetwork::liftLeftovers(const Files& files, uint ownerUserId,
                                                    bool honourKillSwitch,
                                                    std::chrono::milliseconds wait) {
    // Without network privilege nothing can have been set up, nor be removed;
    // without the machine-wide folder no privileged tunnel ever ran.
    if (!platform::processHasNetworkPrivilege() ||
        (files.kind == NetworkOwnerFolder::Kind::machineWide &&
         !QFileInfo::exists(files.ownerFolder))) {
        return {};
    }
    const auto switchOn = [&files, honourKillSwitch] {
        return honourKillSwitch && anyKillSwitchOn(files);
    };
    TunnelNetwork network(files, ownerUserId);
    auto taken = network.takeOwnership(wait);
    if (const auto* refusal = std::get_if<Lift>(&taken)) {
        if (!refusal->heldBy) {
            return {Leftovers::forUser,
                    QStringLiteral("nothing is cleaned up, and whether anything of this user's "
                                   "stays cannot be told: %1")
                        .arg(refusal->reason)};
        }
        // Another tunnel holds the set-up: what is in place tells whether
        // anything of this user's stays beside it.
        const auto read = KernelSetUp::now();
        if (const auto* problem = std::get_if<QString>(&read)) {
            return {Leftovers::forUser,
                    QStringLiteral("nothing is cleaned up (%1), and what is in place cannot be "
                                   "read: %2")
                        .arg(refusal->reason, *problem)};
        }
        const auto& kernel = std::get<KernelSetUp>(read);
        const auto mine = endedBeside(kernel, ownerUserId, kernel.filter && switchOn());
        if (!mine.any()) {
            return {Leftovers::nothing,
                    QStringLiteral("nothing of this user's ended set-up is in place: %1")
                        .arg(refusal->reason)};
        }
        // Beside a live tunnel this user's next clean-up lifts it once that
        // tunnel ended; beside another user's ended set-up no user's can.
        if (refusal->heldBy->live) {
            return {Leftovers::forUser,
                    QStringLiteral("nothing is cleaned up, and %1 stays: %2; a clean-up of this "
                                   "user's removes it once that tunnel ended")
                        .arg(mine.described(), refusal->reason)};
        }
        return {Leftovers::forAdministrator,
                QStringLiteral("nothing is cleaned up, and %1 stays beside another user's "
                               "set-up, which no user's clean-up or connect removes; an "
                               "administrator removes both with: %2")
                    .arg(mine.described(),
                         platform::ProviderInstallation::administratorCleanUpCommand())};
    }
    const auto& kernel = std::get<KernelSetUp>(taken);
    const bool keep = kernel.filter && switchOn();
    const auto lifted = kernel.liftedBy(ownerUserId, keep);
    if (keep) {
        qCInfo(lcProvider) << "the kill switch holds: the filter stays until the tunnel is back";
    }
    if (!lifted.any()) {
        network.releaseOwnership();
        return {};
    }
    qCInfo(lcProvider).noquote()
        << "removing the network set-up a previous tunnel of this user left:" << lifted.described();
    liftRoutes(kernel, ownerUserId);
    if (lifted.filter) {
        TunnelFilter::remove();
    }
    const auto remains = remainsOf(ownerUserId, !keep);
    dropFilterKeptPastItsSwitch(keep, switchOn);
    network.releaseOwnership();
    if (!remains) {
        return {};
    }
    return {Leftovers::forUser,
            remains->unreadable
                ? QStringLiteral("cannot tell whether the ended set-up is gone: %1; the next "
                                 "connect or clean-up of this user tries again")
                      .arg(remains->what)
                : QStringLiteral("the ended set-up is not all removed (%1); the next connect or "
                                 "clean-up of this user tries again")
                      .arg(remains->what)};
}

bool TunnelNetwork::removeEveryUsersLeftovers(const Files& files) {
    auto opened = NetworkOwnerFolder::open(files.ownerFolder, files.kind);
    if (auto* problem = std::get_if<QString>(&opened)) {
        qCWarning(lcProvider).noquote() << "nothing is cleaned up:" << *problem;
        return false;
    }
    auto& folder = std::get<NetworkOwnerFolder>(opened);
    // The folder holds nothing but the lock: whatever is in it an earlier
    // version left. It goes first, so a folder replaced below is empty.
    bool cleared = true;
    for (const auto& name : folder.entries()) {
        const auto shown = QFile::decodeName(name);
        if (folder.removeEntry(name)) {
            qCInfo(lcProvider).noquote()
                << QStringLiteral("removed %1/%2, which an earlier version left; nothing of it ran")
                       .arg(files.ownerFolder, shown);
        } else {
            cleared = false;
            qCWarning(lcProvider).noquote()
                << QStringLiteral("cannot remove %1/%2: %3")
                       .arg(files.ownerFolder, shown, folder.lastError());
        }
    }
    // Root sees every process: a lock that protects no running provider (a
    // member's flock, or one handed to a descriptor nobody holds) is left to
    // guard a folder nobody uses any more.
    if (!folder.tryLock() && RunningProviders::holdingOwnerLocks(folder.identity()).isEmpty()) {
        const auto holder = folder.lockHolder();
        if (auto problem = folder.replaceLocked()) {
            qCWarning(lcProvider).noquote()
                << QStringLiteral("nothing is cleaned up: no running tunnel holds the lock of %1, "
                                  "and the folder cannot be replaced: %2")
                       .arg(files.ownerFolder, *problem);
            return false;
        }
        qCInfo(lcProvider).noquote()
            << QStringLiteral("no running tunnel holds the lock of %1 (%2): a fresh folder is in "
                              "its place, and that lock guards nothing now")
                   .arg(files.ownerFolder,
                        holder ? takerOf(*holder)
                               : QStringLiteral("the process that took it is not shown"));
    }
    // Every provider holding a lock, this folder's or an earlier one's, runs or
    // sets up its user's tunnel: nothing of that user's is lifted.
    const auto live = RunningProviders::holdingOwnerLocks();
    for (const auto& provider : live.all()) {
        qCWarning(lcProvider).noquote()
            << QStringLiteral("the tunnel of %1 runs or is being set up: nothing of it is "
                              "lifted; to end it: sudo kill %2")
                   .arg(RunningProviders::described(provider))
                   .arg(provider.pid);
    }
    auto read = KernelSetUp::now();
    if (auto* problem = std::get_if<QString>(&read)) {
        qCWarning(lcProvider).noquote()
            << "what is in place of a tunnel's network set-up cannot be read, so nothing is "
               "changed:"
            << *problem;
        folder.unlock();
        return false;
    }
    const auto& kernel = std::get<KernelSetUp>(read);
    if (!live.isEmpty()) {
        // What stays is a live tunnel's, named above: not all is back.
        liftEndedBeside(kernel, live);
        folder.unlock();
        return false;
    }
    if (!kernel.any()) {
        qCInfo(lcProvider) << "no ended tunnel left a network set-up here";
        folder.unlock();
        return cleared;
    }
    liftRoutes(kernel, std::nullopt);
    if (kernel.filter) {
        TunnelFilter::remove();
    }
    const auto remains = remainsOf(std::nullopt, true);
    folder.unlock();
    const auto owners = kernel.owners();
    const auto whose = owners.isEmpty()
                           ? QStringLiteral("which names no user")
                           : QStringLiteral("of user %1").arg(KernelSetUp::userIds(owners));
    if (remains) {
        qCWarning(lcProvider).noquote()
            << (remains->unreadable
                    ? QStringLiteral("cannot tell whether the ended set-up (%1), %2, is gone: %3")
                          .arg(kernel.described(), whose, remains->what)
                    : QStringLiteral("the ended set-up %1 is not all removed: %2 stays")
                          .arg(whose, remains->what));
        return false;
    }
    qCInfo(lcProvider).noquote() << QStringLiteral(
                                        "removed the network set-up an ended tunnel left, %1: %2")
                                        .arg(whose, kernel.described());
    return cleared;
}

std::optional<TunnelNetwork::Refusal> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    if (folder_) {
        // A set-up of this tunnel's is replaced: what it added goes first.
        removeAdded();
    } else {
        // A clean-up (the app's, at the same moment) holds the lock only briefly:
        // one held longer is a tunnel's, whose user the kernel names.
        auto taken = takeOwnership(kCleanUpWait);
        if (auto* refusal = std::get_if<Lift>(&taken)) {
            auto heldBy = refusal->heldBy;
            if (heldBy && !heldBy->user) {
                const auto read = KernelSetUp::now();
                if (const auto* kernel = std::get_if<KernelSetUp>(&read)) {
                    heldBy->user = namedOwner(*kernel);
                }
            }
            return Refusal{refusal->reason, heldBy};
        }
        // What an ended tunnel of this user (or of nobody) left goes; the
        // filter is replaced below, without a gap.
        const auto& kernel = std::get<KernelSetUp>(taken);
        liftRoutes(kernel, ownerUserId_);
        added_ = {QString(), kernel.filter, {}, {}};
    }
    settings_ = settings;
    added_.device = settings.device;
    if (auto problem = build(settings)) {
        tearDown(Ending::unexpected);
        return Refusal{*problem, std::nullopt};
    }
    return std::nullopt;
}

void TunnelNetwork::removeAdded() {
    removeLines(reversed(added_.undo4), reversed(added_.undo6), {added_.device}, ownerUserId_);
    added_ = {QString(), added_.filter, {}, {}};
}

std::optional<QString> TunnelNetwork::addSteps(const QString& family, const QList<Step>& steps) {
    QStringList lines;
    for (const auto& [line, undo] : steps) {
        lines.append(line);
        if (!undo.isEmpty()) {
            added_.undo(family).append(undo);
        }
    }
    const auto added = IpCommand::batch(family, lines);
    if (added.ok) {
        return std::nullopt;
    }
    // The lines before the failed one ran; the failed one and the rest did not.
    const auto ran = failedLine(added.problem).value_or(1) - 1;
    for (qsizetype index = steps.size() - 1; index >= ran; --index) {
        if (!steps.at(index).second.isEmpty()) {
            added_.undo(family).removeLast();
        }
    }
    return added.problem;
}

std::optional<QString> TunnelNetwork::build(const TunnelNetworkSettings& settings) {
    const QString& device = settings.device;
    if (const auto existing = LinkTable::named(device)) {
        if (!isTunOf(*existing, ownerUserId_)) {
            return QStringLiteral("another network device is named %1").arg(device);
        }
        IpCommand::run(
            {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), device});
    }
    // The filter first: from here on nothing leaves in the clear.
    added_.filter = true;
    if (auto problem =
            TunnelFilter::install(device, engineMark, ownerUserId_, settings.dnsServer)) {
        return problem;
    }
    if (auto problem = addSteps(kFour, steps(kFour, settings, ownerUserId_))) {
        return problem;
    }
    if (IpCommand::ipv6Available()) {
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

std::optional<TunnelNetwork::LeftBehind> TunnelNetwork::tearDown(Ending ending) {
    if (!folder_) {
        // A requested end also lifts a filter that an earlier tunnel's unexpected end kept.
        if (ending != Ending::requested) {
            return std::nullopt;
        }
        const auto lift = liftLeftovers(files_, ownerUserId_, false, std::chrono::milliseconds(0));
        if (lift.left == Leftovers::nothing) {
            return std::nullopt;
        }
        return LeftBehind{lift.reason, lift.reason, lift.left == Leftovers::forAdministrator};
    }
    // What this run set up goes, as it remembers it; the folder decides nothing.
    removeAdded();
    // An unexpected end keeps the filter under the kill switch.
    const auto switchOn = [this] {
        return QFile::exists(files_.keepFilter);
    };
    const bool keep = added_.filter && ending == Ending::unexpected && switchOn();
    if (keep) {
        qCWarning(lcProvider) << "the kill switch holds: the filter stays until the tunnel is "
                                 "back, or until it is turned off";
    } else if (added_.filter) {
        TunnelFilter::remove();
    }
    added_ = {};
    settings_.reset();
    const auto remains = remainsOf(ownerUserId_, !keep);
    dropFilterKeptPastItsSwitch(keep, switchOn);
    releaseOwnership();
    if (!remains) {
        return std::nullopt;
    }
    // What cannot be read now may be later: this user's clean-up tries again.
    if (remains->unreadable) {
        return LeftBehind{remains->what,
                          QStringLiteral("cannot tell whether the tunnel's network set-up is "
                                         "gone: %1; the next connect or clean-up of this user "
                                         "tries again")
                              .arg(remains->what),
                          false};
    }
    // A clean-up leaves the filter while a kill switch of this user's is on;
    // the next connect replaces it either way.
    const auto remedy =
        remains->filter && anyKillSwitchOn(files_)
            ? QStringLiteral("the next connect of this user removes it, and so does a clean-up "
                             "once the kill switch is off")
            : QStringLiteral("the next connect or clean-up of this user removes it");
    return LeftBehind{remains->what,
                      QStringLiteral("the tunnel's network set-up is not all removed (%1); %2")
                          .arg(remains->what, remedy),
                      false};
}

std::optional<QString> TunnelNetwork::guardEnginePorts(const QList<quint16>& ports) const {
    if (!settings_) {
        return QStringLiteral("the tunnel's network is not set up");
    }
    return TunnelFilter::guardEnginePorts(ports);
}

TunnelNetwork::Seen TunnelNetwork::seen() const {
    if (!settings_) {
        return {QStringLiteral("the tunnel's network is not set up"), {}, false};
    }
    const auto& device = settings_->device;
    const auto links = LinkTable::read();
    if (const auto* problem = std::get_if<QString>(&links)) {
        return {{}, *problem, false};
    }
    const auto& all = std::get<QList<NetworkLink>>(links);
    const auto link = std::find_if(all.begin(), all.end(), [&device](const NetworkLink& entry) {
        return entry.name == device;
    });
    if (link == all.end()) {
        return {QStringLiteral("the device %1 was removed").arg(device), {}, false};
    }
    if (!isTunOf(*link, ownerUserId_)) {
        return {QStringLiteral("the device %1 is no longer the tunnel's").arg(device), {}, false};
    }
    // The kernel drops the routes of a device set down; setting it up again does not bring
    // them back.
    if (!link->up) {
        return {QStringLiteral("the device %1 was set down").arg(device), {}, link->attached};
    }
    const auto filter = TunnelFilter::isInstalled();
    if (const auto* problem = std::get_if<QString>(&filter)) {
        return {{}, *problem, link->attached};
    }
    if (!std::get<bool>(filter)) {
        return {
            QStringLiteral("the filter (%1) was removed").arg(QLatin1String(TunnelFilter::table)),
            {},
            link->attached};
    }
    const auto rules = RuleTable::read(AF_INET);
    if (const auto* problem = std::get_if<QString>(&rules)) {
        return {{}, *problem, link->attached};
    }
    const PolicyRule tunnelRule{quint32(tunnelRulePriority), quint32(routingTable),
                                quint8(routeProtocol), engineMark, true};
    if (!std::get<QList<PolicyRule>>(rules).contains(tunnelRule)) {
        return {
            QStringLiteral("the rule that routes into the tunnel was removed"), {}, link->attached};
    }
    return {{}, {}, link->attached};
}

std::optional<QString> TunnelNetwork::whatWasRemoved() const {
    if (!settings_) {
        return std::nullopt;
    }
    const auto now = seen();
    return now.removed.isEmpty() ? std::nullopt : std::optional(now.removed);
}

bool TunnelNetwork::isInPlace() const {
    const auto now = seen();
    return now.removed.isEmpty() && now.unreadable.isEmpty() && now.attached;
}

} // namespace tovani::provider
