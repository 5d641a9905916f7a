#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/peer_credentials.h"
#include "platform/private_folder.h"
#include "platform/real_clock.h"
#include "platform/system_keychain.h"
#include "platform/tunnel_engine_setting.h"
#include "provider/failover_log.h"
#include "provider/packet_tunnel_provider.h"
#include "provider/provider_log.h"
#include "provider/provider_server.h"
#include "provider/running_state_store.h"
#include "provider/simulated_engine.h"
#include "provider/xray_engine.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

using namespace tovani;

namespace {

std::unique_ptr<provider::TunnelEngine> makeEngine(const platform::TunnelEngineSetting& setting,
                                                   platform::Clock& clock) {
    switch (setting.kind) {
    case platform::TunnelEngineSetting::Kind::simulate:
        return std::make_unique<provider::SimulatedEngine>(clock);
    case platform::TunnelEngineSetting::Kind::program:
        return std::make_unique<provider::XrayEngine>(setting.program, clock);
    case platform::TunnelEngineSetting::Kind::missing:
        break;
    }
    return nullptr;
}

std::variant<tunnel_shared::VpnPersistedState, QString> loadSharedState() {
    const tunnel_shared::SharedVpnStateVault vault(
        platform::systemKeychain(), tunnel_shared::SharedVpnStateVault::configuredAccessGroup());
    const auto loaded = vault.load();
    if (!loaded.ok()) {
        return loaded.error().kind == tunnel_shared::VpnStateVaultError::Kind::missingAccessGroup
                   ? QStringLiteral("no shared keychain access group is configured")
                   : QStringLiteral("the shared state vault failed");
    }
    if (!loaded.value()) {
        return QStringLiteral("no shared state is stored");
    }
    return *loaded.value();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
    parser.addOption(socketOption);
    parser.addOption(stateOption);
    parser.addHelpOption();
    parser.process(app);
    const auto socketPath = parser.value(socketOption);
    const auto stateFolder = parser.value(stateOption);
    if (socketPath.isEmpty() || stateFolder.isEmpty()) {
        qCCritical(lcProvider) << "both --socket and --state-folder are needed";
        return 2;
    }
    QString problem;
    if (!platform::isPrivateFolder(QFileInfo(socketPath).absolutePath(), &problem)) {
        qCCritical(lcProvider).noquote() << problem;
        return 1;
    }
    if (!QDir().mkpath(stateFolder)) {
        qCCritical(lcProvider) << "cannot create the state folder" << stateFolder;
        return 1;
    }

    auto& clock = platform::RealClock::shared();
    const auto engine = platform::TunnelEngineSetting::fromEnvironment();
    provider::FailoverLog failovers(
        QDir(stateFolder).filePath(QStringLiteral("tunnel-failover.json")));
    provider::PacketTunnelProvider tunnel(clock, failovers, makeEngine(engine, clock),
                                          engine.problem, loadSharedState);
    // Named after the socket, which is named after the VPN configuration.
    const provider::RunningStateStore runningState(
        platform::systemKeychain(), tunnel_shared::SharedVpnStateVault::configuredAccessGroup(),
        QFileInfo(socketPath).completeBaseName());
    tunnel.keepRunningState(&runningState);
    provider::ProviderServer server(tunnel, platform::currentUserId(), clock);
    if (!server.listen(socketPath, &problem)) {
        qCCritical(lcProvider).noquote() << problem;
        return 1;
    }
    QObject::connect(&server, &provider::ProviderServer::finished, &app, &QCoreApplication::quit);
    return app.exec();
}
