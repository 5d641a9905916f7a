#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os/peer_credentials.h"
#include "platform/os/private_folder.h"
#include "platform/netext/linux/network_privilege.h"
#include "platform/runtime/real_clock.h"
#include "platform/netext/linux/tunnel_engine_setting.h"
#include "platform/netext/wire/clean_up_exit.h"
#include "provider/failover_log.h"
#include "provider/packet_tunnel_provider.h"
#include "provider/provider_keychain.h"
#include "provider/provider_log.h"
#include "provider/provider_server.h"
#include "provider/running_state_store.h"
#include "provider/simulated_engine.h"
#include "provider/tunnel_network.h"
#include "provider/xray_engine.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

using namespace tovani;

namespace {

// How long a clean-up asked to wait gives another process to let the lock go:
// a refused connect or another clean-up holds it only for a moment.
constexpr auto kCleanUpOwnerWait = std::chrono::seconds(5);

std::unique_ptr<provider::TunnelEngine> makeEngine(const platform::TunnelEngineSetting& setting,
                                                   platform::Clock& clock) {
    switch (setting.kind) {
    case platform::TunnelEngineSetting::Kind::simulate:
        return std::make_unique<provider::SimulatedEngine>(clock);
    case platform::TunnelEngineSetting::Kind::program:
        return std::make_unique<provider::XrayEngine>(
            setting.program, clock, provider::TunnelNetwork::engineMark, setting.trusted);
    case platform::TunnelEngineSetting::Kind::missing:
        break;
    }
    return nullptr;
}

// Ends the event loop on the signals that ask a process to quit, so that
// the tunnel's network set-up is removed on the way out.
void quitOnTerminationSignals(QCoreApplication& app) {
    static int pipe[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(pipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        qCInfo(lcProvider) << "asked to quit";
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(pipe[0], &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool providerListens(const QString& socketPath) {
    QLocalSocket probe;
    probe.connectToServer(socketPath);
    return probe.waitForConnected(500);
}

std::variant<tunnel_shared::VpnPersistedState, QString> loadSharedState() {
    const tunnel_shared::SharedVpnStateVault vault(
        provider::providerKeychain(), tunnel_shared::SharedVpnStateVault::configuredAccessGroup());
    const auto loaded = vault.load();
    if (!loaded.ok()) {
        using Kind = tunnel_shared::VpnStateVaultError::Kind;
        switch (loaded.error().kind) {
        case Kind::missingAccessGroup:
            return QStringLiteral("no shared keychain access group is configured");
        case Kind::keychain:
            return QStringLiteral("the keychain answered status %1").arg(loaded.error().status);
        default:
            return QStringLiteral("the shared state is damaged");
        }
    }
    if (!loaded.value()) {
        return QStringLiteral("no shared state is stored");
    }
    return *loaded.value();
}

// Run with a file capability, the program keeps nothing of the user's
// environment but the runtime folder, where the session bus (and on it the
// secret service) is found: library, plugin and bus addresses, Qt's and
// GLib's settings, and any choice of engine or its files must not reach code
// that holds privilege. Home is root's folder, so what Qt and GLib look up
// there (Qt's logging rules among it) is found in root's places only, never
// in the user's home, which GLib would take from the password database.
void dropUntrustedEnvironment() {
    if (!platform::runsWithRaisedPrivilege()) {
        return;
    }
    const auto runtimeFolder = qgetenv("XDG_RUNTIME_DIR");
    ::clearenv();
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    ::setenv("HOME", "/", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    if (!runtimeFolder.isEmpty()) {
        ::setenv("XDG_RUNTIME_DIR", runtimeFolder.constData(), 1);
    }
}

// Plugins come only from Qt's own folder, whatever this process's own
// folder or environment holds.
void loadOnlySystemPlugins() {
    if (platform::runsWithRaisedPrivilege()) {
        QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    }
}

// A clean-up's exit status: what the app shows and whether it tries again.
platform::CleanUpExit cleanUpExit(provider::TunnelNetwork::Leftovers left) {
    using Leftovers = provider::TunnelNetwork::Leftovers;
    switch (left) {
    case Leftovers::nothing:
        return platform::CleanUpExit::nothingLeft;
    case Leftovers::forUser:
        return platform::CleanUpExit::leftForUser;
    case Leftovers::forAdministrator:
        return platform::CleanUpExit::leftForAdministrator;
    }
    return platform::CleanUpExit::leftForUser;
}

// An administrator lifts what ended tunnels of any user left; members may not.
int cleanUpForEveryUser(bool cleanUp) {
    if (!cleanUp) {
        qCCritical(lcProvider) << "--all-users goes with --clean-up";
        return int(platform::CleanUpExit::usage);
    }
    if (::getuid() != 0) {
        qCCritical(lcProvider) << "only root cleans up the set-ups of other users";
        return 1;
    }
    const auto files = provider::TunnelNetwork::Files::forThisProcess({}, {});
    if (files.kind != provider::NetworkOwnerFolder::Kind::machineWide) {
        qCCritical(lcProvider) << "this process shares no machine-wide tunnel folder";
        return 1;
    }
    return provider::TunnelNetwork::removeEveryUsersLeftovers(files) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    dropUntrustedEnvironment();
    QCoreApplication app(argc, argv);
    loadOnlySystemPlugins();
    QCoreApplication::setApplicationName(QStringLiteral("tovani-tunnel"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one Tovani tunnel; started by the Tovani app."));
    const QCommandLineOption socketOption(QStringLiteral("socket"),
                                          QStringLiteral("The socket to listen on."),
                                          QStringLiteral("path"));
    const QCommandLineOption stateOption(QStringLiteral("state-folder"),
                                         QStringLiteral("Where the provider keeps its state."),
                                         QStringLiteral("folder"));
    const QCommandLineOption cleanUpOption(
        QStringLiteral("clean-up"),
        QStringLiteral("Remove the network set-up a tunnel that died left, then exit."));
    const QCommandLineOption allUsersOption(
        QStringLiteral("all-users"),
        QStringLiteral("With --clean-up, run by root: remove what the ended tunnels of every user "
                       "left, kill switches included."));
    const QCommandLineOption waitOption(
        QStringLiteral("wait-for-owner"),
        QStringLiteral("With --clean-up: wait a few seconds for the lock of the network set-up "
                       "when another process holds it."));
    parser.addOption(socketOption);
    parser.addOption(waitOption);
    parser.addOption(stateOption);
    parser.addOption(cleanUpOption);
    parser.addOption(allUsersOption);
    parser.addHelpOption();
    parser.process(app);
    const auto socketPath = parser.value(socketOption);
    const auto stateFolder = parser.value(stateOption);
    if (parser.isSet(allUsersOption)) {
        return cleanUpForEveryUser(parser.isSet(cleanUpOption));
    }
    if (socketPath.isEmpty() || stateFolder.isEmpty()) {
        qCCritical(lcProvider) << "both --socket and --state-folder are needed";
        return int(platform::CleanUpExit::usage);
    }
    QString problem;
    const auto runtimeFolder = QFileInfo(socketPath).absolutePath();
    if (!platform::isPrivateFolder(runtimeFolder, &problem)) {
        qCCritical(lcProvider).noquote() << problem;
        return 1;
    }
    const auto networkFiles = provider::TunnelNetwork::Files::forThisProcess(
        runtimeFolder, QFileInfo(socketPath).completeBaseName());
    // A provider that answers keeps its own set-up; else what of this
    // user's ended set-up stays, and the log says why.
    if (parser.isSet(cleanUpOption)) {
        if (providerListens(socketPath)) {
            return int(platform::CleanUpExit::nothingLeft);
        }
        const auto wait = parser.isSet(waitOption) ? kCleanUpOwnerWait : std::chrono::seconds(0);
        return int(
            cleanUpExit(provider::TunnelNetwork::removeLeftovers(networkFiles, ::getuid(), wait)));
    }
    // The configuration names the socket and the kill-switch file beside it.
    if (!provider::TunnelNetwork::Files::isConfigurationName(
            QFileInfo(socketPath).completeBaseName())) {
        qCCritical(lcProvider).noquote()
            << QStringLiteral("the configuration name \"%1\" (of the socket) cannot name a tunnel: "
                              "it takes letters, digits, '_', '.' and '-', and starts with no "
                              "'.' or '-'")
                   .arg(QFileInfo(socketPath).completeBaseName());
        return 2;
    }
    if (!QDir().mkpath(stateFolder)) {
        qCCritical(lcProvider) << "cannot create the state folder" << stateFolder;
        return 1;
    }

    auto& clock = platform::RealClock::shared();
    // With raised privilege only the engine of the root-owned setting runs.
    const auto engine = platform::TunnelEngineSetting::forThisProcess();
    provider::FailoverLog failovers(
        QDir(stateFolder).filePath(QStringLiteral("tunnel-failover.json")));
    auto network = engine.kind == platform::TunnelEngineSetting::Kind::program
                       ? std::make_unique<provider::TunnelNetwork>(networkFiles, ::getuid())
                       : nullptr;
    provider::PacketTunnelProvider tunnel(clock, failovers, makeEngine(engine, clock),
                                          engine.problem, loadSharedState, std::move(network));
    // Named after the socket, which is named after the VPN configuration.
    const provider::RunningStateStore runningState(
        provider::providerKeychain(), tunnel_shared::SharedVpnStateVault::configuredAccessGroup(),
        QFileInfo(socketPath).completeBaseName());
    tunnel.keepRunningState(&runningState);
    provider::ProviderServer server(tunnel, platform::currentUserId(), clock);
    if (!server.listen(socketPath, &problem)) {
        qCCritical(lcProvider).noquote() << problem;
        return 1;
    }
    // What a dead provider left goes, unless a live tunnel owns it.
    provider::TunnelNetwork::removeLeftovers(networkFiles, ::getuid());
    quitOnTerminationSignals(app);
    QObject::connect(&server, &provider::ProviderServer::finished, &app, &QCoreApplication::quit);
    return app.exec();
}
