/*
 * Runs the background process that keeps on-demand tunnels up, at most one for each runtime
 * folder. It reads the options, makes sure of the runtime folder, takes the lock in it, and only
 * then builds the VPN system and the supervisor that works on it. The event loop then runs until
 * the supervisor reports that it is idle. It exits with 2 when a folder option is missing, 1 when
 * the runtime folder cannot be used, and 0 when another instance holds the lock.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLockFile>
#include <QNetworkInformation>

#include "platform/keychain/system_keychain.h"
#include "platform/runtime/async.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/netext/netext_log.h"
#include "platform/netext/linux/on_demand_supervisor.h"
#include "platform/netext/linux/supervisor_record.h"
#include "platform/os/private_folder.h"
#include "platform/runtime/real_clock.h"
#include "tunnel-shared/running_state_items.h"

using namespace tovani;

namespace {

// Tells the supervisor when the network comes back; nothing when no backend
// can say so (restarts then wait for their pause only).
void followReachability(platform::OnDemandSupervisor& supervisor) {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        qCInfo(lcNetext) << "no network information; restarts wait for their pause";
        return;
    }
    // The supervisor is the context object, so the connection ends with it and the captured
    // reference cannot dangle.
    QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged,
                     &supervisor, [&supervisor](QNetworkInformation::Reachability reachability) {
                         // Other states, such as a network that reaches only the local site, are
                         // ignored.
                         if (reachability == QNetworkInformation::Reachability::Online) {
                             supervisor.networkReturned();
                         }
                     });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovani-supervisor"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Keeps Tovani's always-on tunnel up; started by the Tovani app and at "
                       "login. Leaves when no VPN configuration connects on demand."));
    const QCommandLineOption dataOption(QStringLiteral("data-folder"),
                                        QStringLiteral("The app's VPN preferences folder."),
                                        QStringLiteral("folder"));
    const QCommandLineOption runtimeOption(QStringLiteral("runtime-folder"),
                                           QStringLiteral("The tunnel providers' socket folder."),
                                           QStringLiteral("folder"));
    const QCommandLineOption providerOption(
        QStringLiteral("provider"),
        QStringLiteral("The tunnel provider program; default: chosen at each start."),
        QStringLiteral("path"));
    const QCommandLineOption loginOption(
        QStringLiteral("login"), QStringLiteral("Bring up the always-on tunnels that are down."));
    parser.addOptions({dataOption, runtimeOption, providerOption, loginOption});
    parser.addHelpOption();
    parser.process(app);

    platform::LinuxVpnSystem::Options options;
    options.dataFolder = parser.value(dataOption);
    options.runtimeFolder = parser.value(runtimeOption);
    options.providerProgram = parser.value(providerOption);
    options.supervising = true;
    // An option left out and one given as empty text look the same here.
    if (options.dataFolder.isEmpty() || options.runtimeFolder.isEmpty()) {
        qCCritical(lcNetext) << "--data-folder and --runtime-folder are needed";
        return 2;
    }
    QString problem;
    // Has to precede the lock, whose path is derived from this folder.
    if (!platform::ensurePrivateFolder(options.runtimeFolder, &problem)) {
        qCCritical(lcNetext).noquote() << problem;
        return 1;
    }
    // Declared before the system and the supervisor, so it is released only after both are
    // destroyed.
    QLockFile lock(platform::SupervisorRecord(options.runtimeFolder).lockPath());
    // A timeout of 0 means it does not wait for the holder.
    if (!lock.tryLock(0)) {
        // Another supervisor runs already.
        return 0;
    }

    platform::LinuxVpnSystem system(options);
    platform::OnDemandSupervisor supervisor(
        system, platform::RealClock::shared(), {}, [](const QString& identifier) {
            return tunnel_shared::RunningStateItems(platform::systemKeychain()).remove(identifier);
        });
    // Queued, because quit() does nothing before exec() runs: should begin() find nothing to do at
    // once, the signal is kept until the loop can act on it.
    QObject::connect(&supervisor, &platform::OnDemandSupervisor::idle, &app,
                     &QCoreApplication::quit, Qt::QueuedConnection);
    followReachability(supervisor);
    platform::spawn(supervisor.begin(parser.isSet(loginOption)));
    return app.exec();
}
