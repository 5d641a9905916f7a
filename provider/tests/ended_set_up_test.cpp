#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/os/unique_fd.h"
#include "provider/link_table.h"
#include "provider/network_command.h"
#include "provider/tests/tunnel_network_support.h"
#include "provider/tunnel_network.h"
#include "testsupport/network_namespace.h"
#include "testsupport/run_sync.h"

using namespace tovani::provider::testing;
using tovani::platform::UniqueFd;
using tovani::provider::LinkTable;
using tovani::provider::NetworkCommand;
using tovani::provider::TunnelNetwork;
using tovani::testing::NetworkNamespace;
using tovani::testing::waitUntil;

// What an ended tunnel left: who may lift it, when, and what a clean-up says.
namespace {

const QString kDevice = QStringLiteral("tovani-tun");

// Opens the TUN device `name` as an engine does: the kernel then reports its carrier.
UniqueFd attach(const QString& name) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
    if (fd.get() < 0 || ::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
        ADD_FAILURE() << "cannot open the device " << name.toStdString() << ": "
                      << std::strerror(errno);
        return {};
    }
    return fd;
}

struct Run {
    int exitCode = -1;
    QString output;
};

// Starts `command`, its output and errors merged.
void start(QProcess& process, const QStringList& command) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
}

Run finished(QProcess& process) {
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

Run run(const QStringList& command) {
    QProcess process;
    start(process, command);
    return finished(process);
}

// The provider's clean-up of the configuration in `runtime`, as the app runs it.
QStringList cleanUp(const QString& runtime, const QStringList& options = {}) {
    return QStringList{kProvider,
                       QStringLiteral("--clean-up"),
                       QStringLiteral("--socket"),
                       QDir(runtime).filePath(QStringLiteral("configuration.sock")),
                       QStringLiteral("--state-folder"),
                       runtime} +
           options;
}

// Whether process `pid` has `folder` open.
bool opens(qint64 pid, const QString& folder) {
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    const auto entries =
        descriptors.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(entries.begin(), entries.end(), [&folder](const QFileInfo& entry) {
        return entry.symLinkTarget() == QDir(folder).canonicalPath();
    });
}

// The operational state the kernel reports for `device` ("UP", "DOWN"); it
// settles a moment after the device is set up, down or opened.
QString operationalState(const QString& device) {
    return QJsonDocument::fromJson(ip({QStringLiteral("-j"), QStringLiteral("link"),
                                       QStringLiteral("show"), QStringLiteral("dev"), device})
                                       .output.toUtf8())
        .array()
        .at(0)
        .toObject()
        .value(QStringLiteral("operstate"))
        .toString();
}

void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

} // namespace

// A device's owner is the number the kernel keeps: a user database whose name
// for the member maps back to another user changes nothing of whose it is.
TEST(EndedSetUpTest, ADevicesOwnerIsTheKernelsNumberWhateverItsNameMapsBackTo) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    const auto member = QString::number(NetworkNamespace::otherUser);
    QTemporaryDir folder;
    const auto users = folder.filePath(QStringLiteral("passwd"));
    {
        QFile file(users);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("root:x:0:0::/:/bin/sh\ntwin:x:4242:4242::/:/bin/sh\n"
                                  "twin:x:%1:%1::/:/bin/sh\n")
                       .arg(member)
                       .toLatin1());
    }
    ASSERT_TRUE(
        ipAll({{QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), kDevice,
                QStringLiteral("mode"), QStringLiteral("tun"), QStringLiteral("user"), member}}));
    // Everything below sees that user database.
    const auto withUsers = [&](const QStringList& command) {
        return QStringList{QStringLiteral("unshare"),
                           QStringLiteral("-m"),
                           QStringLiteral("sh"),
                           QStringLiteral("-c"),
                           QStringLiteral("mount --bind \"$0\" /etc/passwd && exec \"$@\""),
                           users} +
               command;
    };
    // Positive control: ip names the member "twin", which maps back to 4242.
    ASSERT_TRUE(run(withUsers({NetworkNamespace::ip(), QStringLiteral("-d"), QStringLiteral("-j"),
                               QStringLiteral("-N"), QStringLiteral("link"), QStringLiteral("show"),
                               QStringLiteral("dev"), kDevice}))
                    .output.contains(QStringLiteral("\"user\":\"twin\"")));

    QTemporaryDir runtime;
    const auto refused = run(withUsers(cleanUp(runtime.path())));
    EXPECT_TRUE(refused.output.contains(QStringLiteral("tunnel of user %1,").arg(member)))
        << refused.output.toStdString();
    EXPECT_FALSE(refused.output.contains(QStringLiteral("4242"))) << refused.output.toStdString();
    EXPECT_EQ(refused.exitCode, 0) << "nothing of root's is in place";
    ASSERT_TRUE(LinkTable::named(kDevice));
    EXPECT_EQ(LinkTable::named(kDevice)->owner, NetworkNamespace::otherUser);
}

// A tunnel whose engine still has its device open is live, whatever folder
// holds its lock: another start of the same user is refused naming the user,
// and a clean-up lifts nothing and says so; once the device is let go, the
// set-up is an ended one and goes.
TEST(EndedSetUpTest, ALiveTunnelsSetUpIsLiftedByNoOtherStartOrCleanUp) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir firstFolder;
    QTemporaryDir secondFolder;
    TunnelNetwork first(filesIn(firstFolder), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    // Positive control: the kernel reports the carrier once the device is open.
    ASSERT_FALSE(LinkTable::named(kDevice)->attached);
    auto engine = attach(kDevice);
    ASSERT_TRUE(LinkTable::named(kDevice)->attached);
    ASSERT_TRUE(carrierSettled(kDevice, true));
    const auto live = NetworkNamespace::state();

    const auto refused = TunnelNetwork(filesIn(secondFolder), ::getuid()).setUp(settings());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(
        refused->reason.contains(QStringLiteral("a tunnel of user %1 still runs").arg(::getuid())))
        << refused->reason.toStdString();
    ASSERT_TRUE(refused->heldBy);
    EXPECT_EQ(refused->heldBy->user, ::getuid());
    EXPECT_TRUE(refused->heldBy->live);
    // Nothing of this user's ended set-up is in place: the live tunnel holds all of it.
    EXPECT_EQ(TunnelNetwork::removeLeftovers(filesIn(secondFolder), ::getuid()),
              TunnelNetwork::Leftovers::nothing);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), live.toStdString());
    EXPECT_TRUE(first.isInPlace());

    engine.reset();
    EXPECT_EQ(TunnelNetwork::removeLeftovers(filesIn(secondFolder), ::getuid()),
              TunnelNetwork::Leftovers::nothing);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// The user's kept filter guards every configuration of theirs: a clean-up run
// for another configuration keeps it while any kill switch of the user's is
// on, and lifts it once none is.
TEST(EndedSetUpTest, AFilterKeptForOneConfigurationStaysAgainstAnothersCleanUp) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    QTemporaryDir runtime;
    const auto kept = TunnelNetwork::Files::in(runtime.path(), QStringLiteral("kept"));
    const auto other = TunnelNetwork::Files::in(runtime.path(), QStringLiteral("other"));
    ASSERT_TRUE(publicDatagramLeaves()) << "positive control: nothing blocks yet";
    touch(kept.keepFilter);
    {
        TunnelNetwork network(kept, ::getuid());
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
    }
    ASSERT_TRUE(filterInstalled());

    EXPECT_EQ(TunnelNetwork::removeLeftovers(other, ::getuid()), TunnelNetwork::Leftovers::nothing);
    EXPECT_TRUE(filterInstalled());
    EXPECT_FALSE(publicDatagramLeaves());

    ASSERT_TRUE(QFile::remove(kept.keepFilter));
    EXPECT_EQ(TunnelNetwork::removeLeftovers(other, ::getuid()), TunnelNetwork::Leftovers::nothing);
    EXPECT_FALSE(filterInstalled());
    EXPECT_TRUE(publicDatagramLeaves());
}

// A clean-up that finds the lock held says so and exits non-zero, never 0 in
// silence; one asked to wait takes the lock once a moment's holder lets it go.
TEST(EndedSetUpTest, ACleanUpWaitsOutAHeldLockWhenAskedAndOtherwiseSaysItDidNothing) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    QTemporaryDir runtime;
    const auto files = filesIn(runtime);
    touch(files.keepFilter);
    {
        TunnelNetwork network(files, ::getuid());
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
    }
    // The kill switch is turned off while another process holds the lock.
    ASSERT_TRUE(QFile::remove(files.keepFilter));
    UniqueFd holder(
        ::open(QFile::encodeName(runtime.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    const auto refused = run(cleanUp(runtime.path()));
    EXPECT_EQ(refused.exitCode, 1) << refused.output.toStdString();
    EXPECT_TRUE(refused.output.contains(QStringLiteral("nothing is cleaned up")))
        << refused.output.toStdString();
    EXPECT_TRUE(filterInstalled());

    QProcess waiting;
    start(waiting, cleanUp(runtime.path(), {QStringLiteral("--wait-for-owner")}));
    ASSERT_TRUE(waiting.waitForStarted());
    // Let go once the clean-up has the folder open, on its way to the lock.
    while (!opens(waiting.processId(), runtime.path()) && !waiting.waitForFinished(10)) {
    }
    holder.reset();
    const auto lifted = finished(waiting);
    EXPECT_EQ(lifted.exitCode, 0) << lifted.output.toStdString();
    EXPECT_FALSE(filterInstalled()) << lifted.output.toStdString();
    EXPECT_TRUE(publicDatagramLeaves());
}

// A network command that fails says how: a signal that ended it by name, an
// exit without a word by its status.
TEST(NetworkCommandTest, AFailureSaysHowTheCommandEnded) {
    const struct {
        const char* script;
        const char* says;
    } rows[] = {
        {"kill -9 $$", "sh -c kill -9 $$ cleanup: ended by signal 9 (SIGKILL)"},
        {"kill -15 $$", "ended by signal 15 (SIGTERM)"},
        {"exit 3", "sh -c exit 3 cleanup: exited with status 3"},
        {"echo broken >&2; exit 1", "sh -c echo broken >&2; exit 1 cleanup: broken"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        const auto outcome = NetworkCommand::run(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QString::fromLatin1(row.script), QStringLiteral("cleanup")});
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.problem.contains(QLatin1String(row.says)))
            << outcome.problem.toStdString();
    }
}

// What a stop or clean-up says is so: a tear-down that leaves a rule says so
// with who removes it, and that user's clean-up does; a clean-up that keeps
// the filter for the kill switch never says it removes it.
TEST(EndedSetUpTest, AStopOrCleanUpSaysOnlyWhatIsSo) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir runtime;
    const auto files = filesIn(runtime);
    {
        TunnelNetwork network(files, ::getuid());
        ASSERT_FALSE(network.setUp(settings()));
        // A resolver rule of an earlier tunnel's: this end leaves it, as a failed removal would.
        ASSERT_TRUE(
            ipAll({{QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                    QStringLiteral("5209"), QStringLiteral("to"), QStringLiteral("9.9.9.9"),
                    QStringLiteral("table"), QStringLiteral("29806"), QStringLiteral("protocol"),
                    QStringLiteral("116")}}));
        const auto left = network.tearDown();
        ASSERT_TRUE(left);
        EXPECT_EQ(left->what.toStdString(), "rules and routes of protocol 116");
        EXPECT_FALSE(left->needsAdministrator);
        EXPECT_TRUE(left->reason.contains(
            QStringLiteral("the next connect or clean-up of this user removes it")))
            << left->reason.toStdString();
    }
    EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()), TunnelNetwork::Leftovers::nothing);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());

    touch(files.keepFilter);
    {
        TunnelNetwork network(files, ::getuid());
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
    }
    const auto keptRun = run(cleanUp(runtime.path()));
    EXPECT_EQ(keptRun.exitCode, 0) << keptRun.output.toStdString();
    EXPECT_TRUE(keptRun.output.contains(QStringLiteral("the kill switch holds")))
        << keptRun.output.toStdString();
    EXPECT_FALSE(keptRun.output.contains(QStringLiteral("removing")))
        << keptRun.output.toStdString();
    EXPECT_TRUE(filterInstalled());
}

// A tunnel is live while a process holds its device, whatever the device's
// administrative state: the kernel reports the carrier also while the device
// is set down. A start from another folder is refused and a clean-up lifts
// nothing, the device up or down; once it is let go, the set-up goes.
TEST(EndedSetUpTest, ADeviceHeldOpenIsALiveTunnelsAlsoWhileItIsSetDown) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir firstFolder;
    QTemporaryDir secondFolder;
    TunnelNetwork first(filesIn(firstFolder), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    auto engine = attach(kDevice);
    const struct {
        const char* state;
        const char* operational;
    } rows[] = {{"up", "UP"}, {"down", "DOWN"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"),
                        kDevice, QLatin1String(row.state)})
                        .ok);
        // The snapshot compared below holds the operational state.
        ASSERT_TRUE(
            waitUntil([&] { return operationalState(kDevice) == QLatin1String(row.operational); }));
        ASSERT_TRUE(LinkTable::named(kDevice)->attached);
        const auto live = NetworkNamespace::state();

        const auto refused = TunnelNetwork(filesIn(secondFolder), ::getuid()).setUp(settings());
        ASSERT_TRUE(refused);
        EXPECT_TRUE(
            refused->reason.contains(QStringLiteral("still runs on the device %1").arg(kDevice)))
            << refused->reason.toStdString();
        // All that is in place is the live tunnel's: nothing of an ended one stays.
        const auto cleanUpRun = run(cleanUp(secondFolder.path()));
        EXPECT_EQ(cleanUpRun.exitCode, 0) << cleanUpRun.output.toStdString();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), live.toStdString());
    }

    engine.reset();
    ASSERT_FALSE(LinkTable::named(kDevice)->attached);
    const auto lifted = run(cleanUp(secondFolder.path()));
    EXPECT_EQ(lifted.exitCode, 0) << lifted.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}
