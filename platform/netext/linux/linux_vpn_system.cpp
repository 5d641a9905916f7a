/*
 * Keeps the stored VPN configurations and their connections in step on Linux. Loading, saving and
 * removing each run their file work on a queue, then hand the outcome to the connection of that
 * identifier, which settles its own status. A change in the runtime folder triggers the same
 * loading, so tunnels started by another process are picked up. Saves and removals also bring the
 * supervisor's login entry into line with the on-demand rules now on file. The coroutines hold the
 * system through a QPointer and check it after waiting, since it may be destroyed meanwhile.
 */
#include "platform/netext/linux/linux_vpn_system.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

#include "platform/runtime/async.h"
#include "platform/os/detached_process.h"
#include "platform/netext/netext_log.h"
#include "platform/netext/linux/provider_installation.h"
#include "platform/netext/linux/tunnel_engine_setting.h"
#include "platform/os/private_folder.h"
#include "platform/runtime/real_clock.h"
#include "platform/runtime/worker_queue.h"
#include "platform/desktop/xdg_autostart_login_item.h"

namespace tovani::platform {

namespace {

const QString kSupervisorProgramName = QStringLiteral("tovani-supervisor");

// The preferences file is written with fsync; its reads and writes run on the
// files' queue, in the order asked. Each work is named before the co_await:
// g++ 12 destroys a temporary in a co_await operand twice.
QCoro::Task<std::variant<QList<VpnConfiguration>, NetextError>>
readPreferences(VpnPreferencesFile preferences) {
    // Captures a copy, so the work needs nothing from the system object, which may be gone by the
    // time the queue gets to it.
    auto read = [preferences] {
        return preferences.readAll();
    };
    co_return co_await WorkerQueue::files().run(std::move(read));
}

QCoro::Task<std::optional<NetextError>> savePreferences(VpnPreferencesFile preferences,
                                                        VpnConfiguration configuration) {
    auto save = [preferences, configuration] {
        return preferences.save(configuration);
    };
    co_return co_await WorkerQueue::files().run(std::move(save));
}

QCoro::Task<std::optional<NetextError>> removePreferences(VpnPreferencesFile preferences,
                                                          QString identifier) {
    auto remove = [preferences, identifier] {
        return preferences.remove(identifier);
    };
    co_return co_await WorkerQueue::files().run(std::move(remove));
}

// A failed start is only logged: the configuration is already stored by then, so the save still
// succeeds. The root folder as working directory keeps a long-running process from holding a
// mounted folder busy.
void startSupervisor(const QString& program, const QStringList& arguments, const QString& log) {
    if (!startDetachedProcess(program, arguments, QStringLiteral("/"),
                              DetachedProcessOptions::loggingTo(log))) {
        qCWarning(lcNetext) << "the on-demand supervisor could not be started";
    }
}

// Answered when the system went away during a wait.
NetextError systemGone() {
    return NetextError{NetextError::Code::configurationReadWriteFailed,
                       QStringLiteral("The VPN service is gone.")};
}

} // namespace

LinuxVpnSystem::LinuxVpnSystem() : LinuxVpnSystem(Options{}) {}

// preferences_ is built before the body fills in the defaults, so it works out the data folder
// itself, by the same rule as the body; change both together. Its initializer reads options_,
// which must therefore be declared first in the class.
LinuxVpnSystem::LinuxVpnSystem(Options options, QObject* parent)
    : VpnSystem(parent), options_(std::move(options)),
      preferences_(options_.dataFolder.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                       : options_.dataFolder) {
    if (options_.dataFolder.isEmpty()) {
        options_.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    if (options_.runtimeFolder.isEmpty()) {
        options_.runtimeFolder = defaultRuntimeFolder();
    }
    if (options_.supervisorProgram.isEmpty()) {
        options_.supervisorProgram = defaultSupervisorProgram();
    }
    if (!options_.clock) {
        options_.clock = &RealClock::shared();
    }
    // Tests whether an id was given, not its value: a given 0 is kept. linuxConnectionFor()
    // dereferences it unconditionally, so it must be set here.
    if (!options_.peerUserId) {
        options_.peerUserId = currentUserId();
    }
    watchRuntimeFolder();
}

void LinuxVpnSystem::watchRuntimeFolder() {
    QString problem;
    // The folder has to exist before it is watched, because QFileSystemWatcher cannot add a
    // missing path. On failure the system still works, but neither rediscovers tunnels by itself
    // nor emits runtimeFolderChanged().
    if (!ensurePrivateFolder(options_.runtimeFolder, &problem) ||
        !runtimeWatcher_.addPath(options_.runtimeFolder)) {
        qCWarning(lcNetext).noquote() << "tunnels started elsewhere are not followed:" << problem;
        return;
    }
    // Reading the preferences settles every connection: one without a tunnel
    // finds a provider that just began to listen.
    connect(&runtimeWatcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        spawn(rediscover(QPointer<LinuxVpnSystem>(this)));
        emit runtimeFolderChanged();
    });
}

QString LinuxVpnSystem::defaultSupervisorProgram() {
    // Looks beside the running program; applicationDirPath() needs the QCoreApplication to exist
    // already.
    return QDir(QCoreApplication::applicationDirPath()).filePath(kSupervisorProgramName);
}

QString LinuxVpnSystem::defaultRuntimeFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("tovani"));
}

// Returns why no login entry may be written, or nothing when one may. The simulated engine is
// tested first, so its reason wins when both apply.
std::optional<QString> LinuxVpnSystem::loginEntryProblem(const QString& supervisorProgram) {
    if (TunnelEngineSetting::fromEnvironment().kind == TunnelEngineSetting::Kind::simulate) {
        return QStringLiteral("the tunnel is simulated (TOVANI_ENGINE=simulate)");
    }
    if (ProviderInstallation::inBuildFolder(supervisorProgram)) {
        return QStringLiteral("%1 runs from its build folder, not installed")
            .arg(supervisorProgram);
    }
    return std::nullopt;
}

// Drops the loaded list and any read error: only the settling of the connections matters to the
// folder watcher.
QCoro::Task<> LinuxVpnSystem::rediscover(QPointer<LinuxVpnSystem> self) {
    if (self) {
        co_await loadAllStored(self);
    }
}

QCoro::Task<VpnSystem::ConfigurationsLoaded> LinuxVpnSystem::loadConfigurations() {
    // The coroutine is static and takes a guarded pointer, because a member coroutine would keep a
    // bare this across its waits.
    return loadAllStored(QPointer<LinuxVpnSystem>(this));
}

QCoro::Task<VpnSystem::ConfigurationsLoaded>
LinuxVpnSystem::loadAllStored(QPointer<LinuxVpnSystem> self) {
    // Used without a check because a QCoro task runs at once up to its first suspension, while the
    // caller's object is still alive.
    auto read = co_await readPreferences(self->preferences_);
    if (!self) {
        co_return systemGone();
    }
    if (auto* error = std::get_if<NetextError>(&read)) {
        co_return *error;
    }
    const auto configurations = std::get<QList<VpnConfiguration>>(std::move(read));
    for (const auto& configuration : configurations) {
        // Each pass may wait, so the system can vanish between two configurations. The loop then
        // stops settling, but the complete list read from the file is still returned.
        if (!self) {
            break;
        }
        co_await self->linuxConnectionFor(configuration.identifier)
            ->configurationStored(configuration);
    }
    co_return configurations;
}

QCoro::Task<std::optional<NetextError>>
LinuxVpnSystem::saveConfiguration(const VpnConfiguration& configuration) {
    return saveStored(QPointer<LinuxVpnSystem>(this), configuration);
}

QCoro::Task<std::optional<NetextError>> LinuxVpnSystem::saveStored(QPointer<LinuxVpnSystem> self,
                                                                   VpnConfiguration configuration) {
    // Refused before anything is written, so the stored configuration stays as it was.
    if (!configuration.protocolConfiguration) {
        co_return NetextError{NetextError::Code::configurationInvalid,
                              QStringLiteral("The VPN configuration has no tunnel provider.")};
    }
    if (auto error = co_await savePreferences(self->preferences_, configuration)) {
        co_return error;
    }
    if (!self) {
        co_return systemGone();
    }
    // Must follow the finished save, as it reads the file again to see which rules are on. The
    // pointer refers to this coroutine's own copy and is used only during the call.
    self->updateSupervision(&configuration);
    co_await self->linuxConnectionFor(configuration.identifier)->configurationStored(configuration);
    co_return std::nullopt;
}

QCoro::Task<VpnSystem::ConfigurationLoaded>
LinuxVpnSystem::loadConfiguration(const QString& identifier) {
    return loadStored(QPointer<LinuxVpnSystem>(this), identifier);
}

QCoro::Task<VpnSystem::ConfigurationLoaded>
LinuxVpnSystem::loadStored(QPointer<LinuxVpnSystem> self, QString identifier) {
    auto read = co_await readPreferences(self->preferences_);
    if (!self) {
        co_return systemGone();
    }
    if (auto* error = std::get_if<NetextError>(&read)) {
        co_return *error;
    }
    for (const auto& configuration : std::get<QList<VpnConfiguration>>(read)) {
        if (configuration.identifier == identifier) {
            // Settles just the requested connection; the others in the list are left alone.
            co_await self->linuxConnectionFor(identifier)->configurationStored(configuration);
            co_return configuration;
        }
    }
    co_return NetextError{NetextError::Code::configurationStale,
                          QStringLiteral("The VPN configuration is not installed.")};
}

QCoro::Task<std::optional<NetextError>>
LinuxVpnSystem::removeConfiguration(const QString& identifier) {
    return removeStored(QPointer<LinuxVpnSystem>(this), identifier);
}

QCoro::Task<std::optional<NetextError>> LinuxVpnSystem::removeStored(QPointer<LinuxVpnSystem> self,
                                                                     QString identifier) {
    // When the file cannot be changed, the connection is left untouched and its tunnel keeps
    // running.
    if (auto error = co_await removePreferences(self->preferences_, identifier)) {
        co_return error;
    }
    if (!self) {
        co_return systemGone();
    }
    // Creates the connection if none was asked for yet, so a tunnel of a configuration never
    // loaded here is dealt with too.
    self->linuxConnectionFor(identifier)->configurationRemoved();
    // Null means nothing was saved: the login entry is brought up to date, but no supervisor is
    // started.
    self->updateSupervision(nullptr);
    co_return std::nullopt;
}

void LinuxVpnSystem::updateSupervision(const VpnConfiguration* saved) {
    // Without a runnable supervisor an existing login entry is left as it is, too.
    if (!QFileInfo(options_.supervisorProgram).isExecutable()) {
        return;
    }
    QStringList arguments{QStringLiteral("--data-folder"), options_.dataFolder,
                          QStringLiteral("--runtime-folder"), options_.runtimeFolder};
    if (!options_.providerProgram.isEmpty()) {
        arguments << QStringLiteral("--provider") << options_.providerProgram;
    }
    XdgAutostartLoginItem::Options entry;
    entry.configFolder = options_.configFolder;
    entry.executable = options_.supervisorProgram;
    // Only the login entry carries --login; the direct start below passes the same folders and
    // provider without it.
    entry.arguments = QStringList{QStringLiteral("--login")} + arguments;
    entry.entryName = QStringLiteral("tovani-supervisor");
    entry.displayName = QStringLiteral("Tovani always-on VPN");
    XdgAutostartLoginItem loginEntry(entry);

    auto read = preferences_.readAll();
    const auto* stored = std::get_if<QList<VpnConfiguration>>(&read);
    const bool anyOnDemand =
        stored && std::any_of(stored->begin(), stored->end(), [](const auto& configuration) {
            return configuration.connectsOnDemand();
        });
    const auto notAtLogin =
        anyOnDemand ? loginEntryProblem(options_.supervisorProgram) : std::nullopt;
    std::optional<QString> problem;
    // With a rule on and no obstacle the entry is written; with no rule on it is removed. With a
    // rule on but an obstacle, such as a build folder, it is removed only if startsExecutable()
    // holds, so an entry for another program stays.
    if (anyOnDemand && !notAtLogin) {
        problem = loginEntry.registerItem();
    } else if (!anyOnDemand || loginEntry.startsExecutable()) {
        problem = loginEntry.unregisterItem();
    }
    // Logged only when an on-demand configuration is saved, so removals and other saves do not
    // repeat it.
    if (notAtLogin && saved && saved->connectsOnDemand()) {
        qCInfo(lcNetext).noquote()
            << "the always-on tunnel is not brought up at login:" << *notAtLogin;
    }
    if (problem) {
        qCWarning(lcNetext).noquote() << "the always-on login entry cannot be changed:" << *problem;
    }
    // One supervisor runs at a time: a second one leaves at once.
    if (saved && saved->connectsOnDemand()) {
        // Runs even when the login entry was withheld: the rule then holds for this session,
        // though not from the next login.
        startSupervisor(options_.supervisorProgram, arguments, options_.helperLog);
    }
}

VpnConnection* LinuxVpnSystem::connectionFor(const QString& identifier) {
    return linuxConnectionFor(identifier);
}

// Creates a connection on first use and returns the same one afterwards, so callers share its
// state. For identifier "home" and runtime folder /run/user/1000/tovani the socket is
// /run/user/1000/tovani/home.sock.
LinuxVpnConnection* LinuxVpnSystem::linuxConnectionFor(const QString& identifier) {
    auto& connection = connections_[identifier];
    if (!connection) {
        // The values fill Environment by position and must follow its field order: several
        // neighbours are QStrings, so a swap would still compile.
        connection = new LinuxVpnConnection(
            *this,
            {QDir(options_.runtimeFolder).filePath(identifier + QStringLiteral(".sock")),
             options_.runtimeFolder, options_.providerProgram, options_.dataFolder, options_.clock,
             *options_.peerUserId, options_.helperLog, options_.supervising});
    }
    return connection;
}

} // namespace tovani::platform
