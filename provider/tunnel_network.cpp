#include "provider/tunnel_network.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <net/if.h>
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

// `device` when it is a TUN device of this user; else nothing.
QString ownDevice(const QString& device, uint ownerUserId) {
    if (device.isEmpty() || !exists(device)) {
        return {};
    }
    const auto link = describeLink(device);
    return link && isOwnTun(*link, ownerUserId) ? device : QString();
}

// The undo lines a set-up of `record`'s device and resolver writes for `family`.
QStringList knownUndo(const TunnelNetworkRecord& record, const QString& family) {
    TunnelNetworkSettings shape;
    shape.device = record.device;
    shape.dnsServer = record.resolver;
    QStringList known;
    for (const auto& [line, undo] : steps(family, shape, 0)) {
        if (!undo.isEmpty()) {
            known.append(undo);
        }
    }
    return known;
}

// The record `content` holds when every field and line of it is what a set-up
// writes; else why not. Nothing of a record that fails is ever run.
std::variant<TunnelNetworkRecord, QString> checkedRecord(const QJsonObject& content) {
    auto parsed = TunnelNetworkRecord::fromJson(content);
    auto* record = std::get_if<TunnelNetworkRecord>(&parsed);
    if (!record) {
        return parsed;
    }
    for (const auto& family : {kFour, kSix}) {
        if (record->undo(family).isEmpty()) {
            continue;
        }
        if (record->device.isEmpty()) {
            return QStringLiteral("it names lines but no device");
        }
        const auto known = knownUndo(*record, family);
        for (const auto& undo : record->undo(family)) {
            if (!known.contains(undo)) {
                return QStringLiteral("it names lines no set-up of its device adds");
            }
        }
    }
    return parsed;
}

// The undo lines of a checked `record` for `family`, last added first.
QStringList undoLines(TunnelNetworkRecord& record, const QString& family) {
    QStringList lines;
    for (const auto& undo : record.undo(family)) {
        lines.prepend(undo);
    }
    return lines;
}

// Removes the rules, routes and device `record` names (the device only while
// it is this user's TUN device), last added first; the filter stays.
void removeRoutes(TunnelNetworkRecord& record, uint ownerUserId) {
    if (ipv6Available()) {
        if (const auto undo = undoLines(record, kSix); !undo.isEmpty()) {
            IpCommand::batch(kSix, undo, true);
        }
    }
    auto undo = undoLines(record, kFour);
    if (const auto device = ownDevice(record.device, ownerUserId); !device.isEmpty()) {
        undo.append(QStringLiteral("link del dev %1").arg(device));
    } else if (!record.device.isEmpty() && exists(record.device)) {
        qCWarning(lcProvider).noquote()
            << QStringLiteral("the device %1 is no TUN device of user %2; it stays")
                   .arg(record.device)
                   .arg(ownerUserId);
    }
    if (!undo.isEmpty()) {
        IpCommand::batch(kFour, undo, true);
    }
    record.undo4.clear();
    record.undo6.clear();
    record.device.clear();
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

QString ownerAlive(const std::optional<NetworkOwnerFolder::LockHolder>& holder) {
    auto reason = QStringLiteral("another tunnel (of this or another user) owns the network "
                                 "set-up; disconnect it first");
    if (holder) {
        const auto who =
            QStringLiteral("Process %1%2")
                .arg(holder->pid)
                .arg(holder->user ? QStringLiteral(" of user %1").arg(*holder->user) : QString());
        reason += holder->confirmed
                      ? QStringLiteral(". %1 holds it; if no tunnel runs, an administrator ends "
                                       "that process with: sudo kill %2")
                            .arg(who)
                            .arg(holder->pid)
                      : QStringLiteral(". %1 took it; if no tunnel runs, an administrator checks "
                                       "that it still holds it (sudo ls -l /proc/%2/fd) and ends "
                                       "it with: sudo kill %2")
                            .arg(who)
                            .arg(holder->pid);
    }
    return reason;
}

// Why this namespace's set-up is not what `record` (of `path`) names, or nothing when it is.
std::optional<QString> otherNamespace(const TunnelNetworkRecord& record, const QString& path) {
    if (record.networkNamespace.isEmpty()) {
        return QStringLiteral("the record %1 names no network namespace (an earlier version "
                              "wrote it), so nothing of it runs; once no tunnel runs, remove it "
                              "with: rm %1")
            .arg(path);
    }
    if (record.networkNamespace != TunnelNetworkRecord::thisNetworkNamespace()) {
        return QStringLiteral("the record %1 was made in another network namespace and is left "
                              "alone: a clean-up there removes it (once that namespace is gone: "
                              "rm %1)")
            .arg(path);
    }
    return std::nullopt;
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

std::variant<TunnelNetworkRecord, TunnelNetwork::Refusal> TunnelNetwork::takeOwnership() {
    using Kind = Refusal::Kind;
    if (!folder_) {
        auto opened = NetworkOwnerFolder::open(files_.ownerFolder, files_.kind);
        if (auto* problem = std::get_if<QString>(&opened)) {
            return Refusal{Kind::leftAlone, *problem};
        }
        folder_.emplace(std::move(std::get<NetworkOwnerFolder>(opened)));
    }
    if (!folder_->tryLock()) {
        const auto holder = folder_->lockHolder();
        folder_.reset();
        return Refusal{Kind::ownerLives, ownerAlive(holder)};
    }
    const auto refuse = [this](Kind kind, const QString& reason) {
        releaseOwnership();
        return Refusal{kind, reason};
    };
    if (const auto others = folder_->otherUsersWithRecords(ownerUserId_); !others.isEmpty()) {
        return refuse(Kind::leftAlone,
                      QStringLiteral("the network set-up of the tunnel of user %1, which ended, is "
                                     "still in place; that user's next connect or clean-up "
                                     "removes it, or an administrator with: %2")
                          .arg(others.first())
                          .arg(administratorCleanUp()));
    }
    const auto path = folder_->recordPath(ownerUserId_);
    const auto read = folder_->readRecord(ownerUserId_);
    if (read.state == NetworkOwnerFolder::Record::State::untrusted) {
        return refuse(Kind::leftAlone, QStringLiteral("%1; an administrator removes it with: %2")
                                           .arg(read.problem, administratorCleanUp()));
    }
    auto checked = checkedRecord(read.content);
    if (auto* problem = std::get_if<QString>(&checked)) {
        return refuse(Kind::leftAlone,
                      QStringLiteral("the record %1 is none a tunnel writes (%2), so nothing of "
                                     "it runs; remove it with: rm %1")
                          .arg(path, *problem));
    }
    auto& record = std::get<TunnelNetworkRecord>(checked);
    if (read.state == NetworkOwnerFolder::Record::State::absent) {
        record.networkNamespace = TunnelNetworkRecord::thisNetworkNamespace();
    } else if (const auto elsewhere = otherNamespace(record, path)) {
        return refuse(Kind::leftAlone, *elsewhere);
    }
    // The lock says whether an owner lives; a record naming a live process
    // other than this one is believed too.
    if (record.owner && !(*record.owner == ProcessIdentity::current()) && record.owner->isAlive()) {
        return refuse(Kind::ownerLives,
                      ownerAlive(NetworkOwnerFolder::LockHolder{record.owner->pid, ownerUserId_}));
    }
    return record;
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
    auto& recorded = std::get<TunnelNetworkRecord>(taken);
    if (network.folder_->readRecord(ownerUserId).state ==
        NetworkOwnerFolder::Record::State::absent) {
        network.releaseOwnership();
        return true;
    }
    qCInfo(lcProvider) << "removing the network set-up a previous tunnel of this user left";
    removeRoutes(recorded, ownerUserId);
    if (recorded.filter && killSwitchHolds(recorded)) {
        qCInfo(lcProvider) << "the kill switch holds: the filter stays until the tunnel is back";
        recorded.owner.reset();
        network.record_ = recorded;
        network.saveRecord();
    } else {
        if (recorded.filter) {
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
            << "nothing is cleaned up:" << ownerAlive(folder.lockHolder());
        return;
    }
    bool removed = false;
    for (const auto& file : folder.recordFiles()) {
        const auto user = file.user;
        const auto path = folder.recordPath(user);
        // A file no tunnel wrote blocks the others; it goes, and nothing of it runs.
        if (file.fileOwner != user && file.fileOwner != 0) {
            folder.removeRecord(user);
            qCWarning(lcProvider).noquote()
                << QStringLiteral("removed %1, which user %2 made under the name of user %3")
                       .arg(path)
                       .arg(file.fileOwner)
                       .arg(user);
            continue;
        }
        const auto read = folder.readRecord(user);
        auto checked = read.state == NetworkOwnerFolder::Record::State::trusted
                           ? checkedRecord(read.content)
                           : std::variant<TunnelNetworkRecord, QString>(read.problem);
        if (auto* problem = std::get_if<QString>(&checked)) {
            folder.removeRecord(user);
            qCWarning(lcProvider).noquote()
                << QStringLiteral("removed %1 of user %2, none a tunnel writes (%3); nothing of "
                                  "it ran")
                       .arg(path)
                       .arg(user)
                       .arg(*problem);
            continue;
        }
        auto& record = std::get<TunnelNetworkRecord>(checked);
        if (const auto elsewhere = otherNamespace(record, path)) {
            qCWarning(lcProvider).noquote() << *elsewhere;
            continue;
        }
        // Every running tunnel holds the lock this clean-up holds now, so no
        // owner lives, whatever process a record names: a member may name any.
        const bool filter = record.filter;
        removeRoutes(record, user);
        if (filter) {
            TunnelFilter::remove();
        }
        folder.removeRecord(user);
        removed = true;
        qCInfo(lcProvider).noquote()
            << QStringLiteral("removed the network set-up the ended tunnel of user %1 left%2")
                   .arg(user)
                   .arg(filter ? QStringLiteral(", its filter (the kill switch) included")
                               : QString());
    }
    if (!removed) {
        qCInfo(lcProvider) << "no ended tunnel left a network set-up here";
    }
    folder.unlock();
}

std::optional<QString> TunnelNetwork::setUp(const TunnelNetworkSettings& settings) {
    auto taken = takeOwnership();
    if (auto* refusal = std::get_if<Refusal>(&taken)) {
        return refusal->reason;
    }
    // What this tunnel or a dead one of this user set up goes; the filter is
    // replaced below, without a gap.
    auto& recorded = std::get<TunnelNetworkRecord>(taken);
    removeRoutes(recorded, ownerUserId_);
    settings_.reset();
    if (!recorded.filter && TunnelFilter::isInstalled()) {
        releaseOwnership();
        return QStringLiteral("a packet filter (nftables table %1) is in place that no tunnel of "
                              "this user added; when no tunnel runs, an administrator removes it "
                              "with: nft delete table %1")
            .arg(QString::fromLatin1(TunnelFilter::table));
    }
    record_ = TunnelNetworkRecord{ProcessIdentity::current(),
                                  recorded.networkNamespace,
                                  settings.device,
                                  settings.dnsServer,
                                  files_.keepFilter,
                                  recorded.filter,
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
    auto taken = takeOwnership();
    if (std::holds_alternative<Refusal>(taken)) {
        // Another tunnel owns the set-up: nothing of it is this one's.
        return;
    }
    auto& recorded = std::get<TunnelNetworkRecord>(taken);
    const bool present =
        folder_->readRecord(ownerUserId_).state != NetworkOwnerFolder::Record::State::absent;
    removeRoutes(recorded, ownerUserId_);
    // A requested end also lifts a filter that an earlier tunnel's unexpected
    // end kept; an unexpected end keeps the filter under the kill switch, and
    // leaves what it did not set up to the next clean-up.
    const auto keepFilter = recorded.keepFilter.isEmpty() ? files_.keepFilter : recorded.keepFilter;
    const bool keep = recorded.filter && ending == Ending::unexpected &&
                      (QFile::exists(keepFilter) || !settings_);
    if (present && keep) {
        if (settings_) {
            qCWarning(lcProvider) << "the kill switch holds: the filter stays until the tunnel "
                                     "is back, or until it is turned off";
        }
        recorded.owner.reset();
        record_ = recorded;
        saveRecord();
    } else if (present) {
        if (recorded.filter) {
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
