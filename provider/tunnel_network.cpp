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
#include <functional>
#include <thread>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/on_demand_marker.h"
#include "platform/netext/linux/provider_installation.h"
#include "provider/ip_command.h"
#include "provider/link_table.h"
#include "provider/provider_log.h"
#include "provider/resolved_dns.h"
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

QString markText() {
    return QStringLiteral("0x%1").arg(TunnelNetwork::engineMark, 0, 16);
}

// A TUN device of `owner` (of any user when none is named).
bool isTunOf(const NetworkLink& link, std::optional<uint> owner) {
    return link.tun && (!owner || link.owner == uid_t(*owner));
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

// The line of a batch that failed (from 1), or nothing when the output does not tell.
std::optional<qsizetype> failedLine(const QString& problem) {
    static const QRegularExpression pattern(QStringLiteral("Command failed -:(\\d+)"));
    const auto match = pattern.match(problem);
    bool ok = false;
    const auto line = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
    return ok && line >= 1 ? std::optional<qsizetype>(line) : std::nullopt;
}

QString ownerAlive(const std::optional<NetworkOwnerFolder::LockHolder>& holder,
                   const QString& folder) {
    auto reason = QStringLiteral("another tunnel (of this or another user), or a moment's "
                                 "clean-up, holds the lock of the network set-up; disconnect that "
                                 "tunnel first");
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
        return Lift{Kind::refused, *problem};
    }
    folder_.emplace(std::move(std::get<NetworkOwnerFolder>(opened)));
    if (!folder_->tryLock(wait)) {
        const auto holder = folder_->lockHolder();
        folder_.reset();
        return Lift{Kind::ownerLives, ownerAlive(holder, files_.ownerFolder)};
    }
    const auto refuse = [this](Kind kind, const QString& reason) {
        releaseOwnership();
        return Lift{kind, reason};
    };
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
                          live->name)};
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
                     platform::ProviderInstallation::administratorCleanUpCommand()));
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

bool TunnelNetwork::removeLeftovers(const Files& files, uint ownerUserId,
                                    std::chrono::milliseconds wait) {
    const auto lift = liftLeftovers(files, ownerUserId, true, wait);
    switch (lift.kind) {
    case Lift::Kind::done:
        return true;
    case Lift::Kind::othersOnly:
        qCInfo(lcProvider).noquote() << "nothing of this user's is in place:" << lift.reason;
        return true;
    case Lift::Kind::ownerLives:
    case Lift::Kind::refused:
        qCWarning(lcProvider).noquote() << "nothing is cleaned up:" << lift.reason;
        return false;
    case Lift::Kind::unfinished:
        qCWarning(lcProvider).noquote() << lift.reason;
        return false;
    }
    return false;
}

TunnelNetwork::Lift TunnelNetwork::liftLeftovers(const Files& files, uint ownerUserId,
                                                 bool honourKillSwitch,
                                                 std::chrono::milliseconds wait) {
    // Without network privilege nothing can have been set up, nor be removed;
    // without the machine-wide folder no privileged tunnel ever ran.
    if (!platform::processHasNetworkPrivilege() ||
        (files.kind == NetworkOwnerFolder::Kind::machineWide &&
         !QFileInfo::exists(files.ownerFolder))) {
        return {};
    }
    TunnelNetwork network(files, ownerUserId);
    auto taken = network.takeOwnership(wait);
    if (auto* refusal = std::get_if<Lift>(&taken)) {
        return *refusal;
    }
    const auto& kernel = std::get<KernelSetUp>(taken);
    const auto switchOn = [&files, honourKillSwitch] {
        return honourKillSwitch && anyKillSwitchOn(files);
    };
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
    return {
        Lift::Kind::unfinished,
        remains->unreadable
            ? QStringLiteral("cannot tell whether the ended set-up is gone: %1").arg(remains->what)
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
    if (!folder.tryLock()) {
        qCWarning(lcProvider).noquote()
            << "nothing is cleaned up:" << ownerAlive(folder.lockHolder(), files.ownerFolder);
        return false;
    }
    // The folder holds nothing but the lock: whatever is in it an earlier version left.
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
    if (!kernel.any()) {
        qCInfo(lcProvider) << "no ended tunnel left a network set-up here";
        folder.unlock();
        return cleared;
    }
    // Every running tunnel holds the lock this clean-up holds now: nothing here is a live one's.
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

std::optional<QString> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    if (folder_) {
        // A set-up of this tunnel's is replaced: what it added goes first.
        removeAdded();
    } else {
        // A clean-up (the app's, at the same moment) holds the lock only briefly.
        auto taken = takeOwnership(kCleanUpWait);
        if (auto* refusal = std::get_if<Lift>(&taken)) {
            return refusal->reason;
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
        return problem;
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
        switch (lift.kind) {
        case Lift::Kind::done:
        case Lift::Kind::ownerLives:
        case Lift::Kind::othersOnly:
            return std::nullopt;
        case Lift::Kind::refused:
            return LeftBehind{lift.reason, lift.reason, true};
        case Lift::Kind::unfinished:
            return LeftBehind{lift.reason, lift.reason, false};
        }
        return std::nullopt;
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
    if (remains->unreadable) {
        return LeftBehind{
            remains->what,
            QStringLiteral("cannot tell whether the tunnel's network set-up is gone: %1")
                .arg(remains->what),
            true};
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

bool TunnelNetwork::isInPlace() const {
    if (!settings_) {
        return false;
    }
    const auto link = LinkTable::named(settings_->device);
    if (!link || !isTunOf(*link, ownerUserId_) || !link->up || !link->attached) {
        return false;
    }
    const auto rules = IpCommand::run(QStringList{QStringLiteral("-j"), QStringLiteral("-4"),
                                                  QStringLiteral("rule"), QStringLiteral("show")} +
                                      tunnelRuleSelector().split(u' '));
    return rules.ok && !QJsonDocument::fromJson(rules.output.toUtf8()).array().isEmpty();
}

} // namespace tovani::provider
