/*
 * Checks a tunnel's host network against a real kernel: links, addresses, routes, rules and the
 * packet filter, inside a network namespace. The usual course is to enter the namespace, make an
 * uplink where routes matter, take a snapshot of the state, set up, look, end and compare with the
 * snapshot. A set-up or an end that returns a value has failed, and the value holds the reason.
 * The later tests turn to the lock that lets one tunnel own the set-up, to rules and routes of
 * others, and to input refused before anything runs.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <ostream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "provider/network_command.h"
#include "provider/tests/tunnel_network_support.h"
#include "provider/tunnel_network.h"
#include "testsupport/log_capture.h"
#include "testsupport/network_namespace.h"

using namespace tovani::provider::testing;
using tovani::provider::TunnelNetwork;
using tovani::testing::LogCapture;
using tovani::testing::NetworkNamespace;

namespace {

// While a first tunnel of this user's, its device not yet open, owns the set-up
// (`owned`), one of `files` and `user` is refused, and its clean-up finds the
// owner alive and changes nothing: it cannot tell that tunnel's set-up from an
// ended one of this user's, and nothing of another user's is in place.
void expectRefusedWhileTheOwnerLives(const TunnelNetwork::Files& files, uint user,
                                     const QString& owned) {
    // A failed assertion in here returns from the helper only, so the calling test still goes on
    // to its own checks.
    TunnelNetwork second(files, user);
    const auto refused = second.setUp(settings());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->reason.contains(QStringLiteral("another tunnel")))
        << refused->reason.toStdString();
    ASSERT_TRUE(refused->heldBy);
    // The owner is named by its own user, this process's, even when `user` is somebody else.
    EXPECT_EQ(refused->heldBy->user, ::getuid());
    EXPECT_TRUE(refused->heldBy->live);
    // Ending a tunnel that was refused must not undo the owner's set-up. The comparison at the end
    // covers this call and the clean-up together.
    second.tearDown(TunnelNetwork::Ending::requested);
    // The same live owner gives two answers: its own user is told that something remains, another
    // user that nothing of theirs does.
    EXPECT_EQ(TunnelNetwork::removeLeftovers(files, user), user == ::getuid()
                                                               ? TunnelNetwork::Leftovers::forUser
                                                               : TunnelNetwork::Leftovers::nothing)
        << "a clean-up finds the owner alive";
    // Compared as standard strings so that a failure prints both states as readable text.
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
}

// Once `first` ends, all is as `before`, and a tunnel of `files` may set up.
void expectFreeAfterItEnds(TunnelNetwork& first, const TunnelNetwork::Files& files,
                           const QString& before) {
    // An empty result means that the end found nothing left behind.
    EXPECT_FALSE(first.tearDown());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    // Always this process's user, also after another user was refused: what is checked is that the
    // lock was let go.
    TunnelNetwork second(files, ::getuid());
    ASSERT_FALSE(second.setUp(settings())) << "the set-up is free again";
    second.tearDown();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

} // namespace

TEST(TunnelNetworkTest, RoutesIntoTheTunnelAroundItsOwnTrafficAndUndoesItExactly) {
    // Comes before the first ip command, as what follows changes links, routes and rules.
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    // Routes the local network pushes, more specific than the defaults.
    ASSERT_TRUE(
        ipAll({{QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("198.51.100.0/24"),
                QStringLiteral("via"), QStringLiteral("10.9.0.1")},
               {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("add"),
                QStringLiteral("2001:db8:5::/48"), QStringLiteral("via"),
                QStringLiteral("2001:db8:9::1")}}));
    const auto before = NetworkNamespace::state();
    // Written in hexadecimal, as in 0x1f for 31, and handed to the route lookups as the mark of
    // the engine's own packets.
    const QString mark = QStringLiteral("0x%1").arg(TunnelNetwork::engineMark, 0, 16);
    QTemporaryDir folder;

    {
        // The inner block ends the object's life before the last comparison, which is how the
        // destructor's undoing gets tested.
        TunnelNetwork network(filesIn(folder), ::getuid());
        const auto problem = network.setUp(settings());
        // The message is evaluated only when the assertion fails, and then there is a problem to
        // read from.
        ASSERT_FALSE(problem) << problem->reason.toStdString();
        // QDir::isEmpty passes over hidden entries by default, so a file whose name starts with a
        // dot does not count here.
        EXPECT_TRUE(QDir(folder.path()).isEmpty()) << "the folder holds nothing but its lock";

        // The detailed output is needed for the kind of the device and its settings; ip prints a
        // JSON array, with the one device as its first element.
        const auto link =
            QJsonDocument::fromJson(
                ip({QStringLiteral("-j"), QStringLiteral("-d"), QStringLiteral("link"),
                    QStringLiteral("show"), QStringLiteral("tovani-tun")})
                    .output.toUtf8())
                .array()
                .at(0)
                .toObject();
        EXPECT_EQ(link.value(QStringLiteral("mtu")).toInt(), 1280);
        EXPECT_TRUE(link.value(QStringLiteral("flags")).toArray().contains(QStringLiteral("UP")));
        const auto tun = link.value(QStringLiteral("linkinfo")).toObject();
        EXPECT_EQ(tun.value(QStringLiteral("info_kind")).toString(), QStringLiteral("tun"));
        // A persistent device outlives the process that made it. Here it has to exist before an
        // engine opens it.
        EXPECT_TRUE(tun.value(QStringLiteral("info_data"))
                        .toObject()
                        .value(QStringLiteral("persist"))
                        .toBool());
        EXPECT_TRUE(ip({QStringLiteral("-4"), QStringLiteral("address"), QStringLiteral("show"),
                        QStringLiteral("tovani-tun")})
                        .output.contains(QStringLiteral("inet 172.19.0.1/30")));

        // A case without a device expects the kernel to refuse the packet.
        struct Case {
            const char* what;
            QString family;
            QString destination;
            QString mark;
            std::optional<QString> device;
        };
        const std::vector<Case> cases{
            {"IPv4 goes into the tunnel", QStringLiteral("-4"), QStringLiteral("203.0.113.7"),
             QStringLiteral("0"), QStringLiteral("tovani-tun")},
            {"so does IPv4 a pushed route covers", QStringLiteral("-4"),
             QStringLiteral("198.51.100.7"), QStringLiteral("0"), QStringLiteral("tovani-tun")},
            {"and the tunnel's resolver", QStringLiteral("-4"), QStringLiteral("1.1.1.1"),
             QStringLiteral("0"), QStringLiteral("tovani-tun")},
            {"the engine's own IPv4 bypasses it", QStringLiteral("-4"),
             QStringLiteral("198.51.100.7"), mark, QStringLiteral("uplink")},
            {"the local network stays direct", QStringLiteral("-4"), QStringLiteral("10.9.0.7"),
             QStringLiteral("0"), QStringLiteral("uplink")},
            {"as do other private networks", QStringLiteral("-4"), QStringLiteral("192.168.3.4"),
             QStringLiteral("0"), QStringLiteral("uplink")},
            {"IPv6 is refused", QStringLiteral("-6"), QStringLiteral("2001:db8:77::1"),
             QStringLiteral("0"), std::nullopt},
            {"also where a pushed route covers it", QStringLiteral("-6"),
             QStringLiteral("2001:db8:5::7"), QStringLiteral("0"), std::nullopt},
            {"and on a public prefix of the local network", QStringLiteral("-6"),
             QStringLiteral("2001:db8:9::7"), QStringLiteral("0"), std::nullopt},
            {"the engine's own IPv6 is not", QStringLiteral("-6"), QStringLiteral("2001:db8:77::1"),
             mark, QStringLiteral("uplink")},
            {"private IPv6 stays direct", QStringLiteral("-6"), QStringLiteral("fd12::7"),
             QStringLiteral("0"), QStringLiteral("uplink")},
        };
        for (const auto& entry : cases) {
            SCOPED_TRACE(entry.what);
            // Compares optionals, so a refused packet is not mistaken for a route that names no
            // device.
            EXPECT_EQ(deviceFor(entry.family, entry.destination, entry.mark), entry.device);
        }
        // No engine is attached to the device yet.
        EXPECT_FALSE(network.isInPlace());
        // The filter is a table of its own in nftables, so neither the link nor the route lookups
        // above would show it missing.
        EXPECT_TRUE(filterInstalled());

        // Setting up again leaves one set of rules, not two.
        const auto once = rules();
        // Setting up twice on one object is allowed and must not count as finding another tunnel
        // in the way.
        ASSERT_FALSE(network.setUp(settings()));
        EXPECT_EQ(rules().toStdString(), once.toStdString());

        EXPECT_FALSE(network.tearDown()) << "the kernel shows all of it gone";
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        // IPv6 was refused while the tunnel stood; it must leave by the uplink again.
        EXPECT_EQ(deviceFor(QStringLiteral("-6"), QStringLiteral("2001:db8:77::1")),
                  QStringLiteral("uplink"));

        // Set up once more and not ended, so that the destructor at the end of the block has
        // something to undo.
        ASSERT_FALSE(network.setUp(settings()));
    }
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString())
        << "going away undoes it too";
}

// Only what a set-up makes, a TUN device made for a user, is ever
// taken for a tunnel's device: the administrator's own device under the
// tunnel's name, of another kind or a TUN device made for nobody, refuses a
// set-up, and neither the user's clean-up nor the administrator's removes it.
TEST(TunnelNetworkTest, LeavesWhatIsNotItsOwnAlone) {
    TOVANI_IN_NETWORK_NAMESPACE();
    QTemporaryDir folder;
    // The user's calls lock in `folder`; the administrator's run is pointed at an owner folder in
    // this one.
    QTemporaryDir machine;
    const auto owner = machineWideFolder(machine);
    const auto user = QString::number(::getuid());
    // The rows take away one mark of a tunnel's device at a time: the veth and the bridge are of
    // another kind, the TUN device has no user, and the TAP device has the right user but the
    // wrong mode. Name or user alone must therefore not be enough.
    const struct {
        const char* what;
        QStringList made;
    } rows[] = {
        {"a veth pair",
         {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("tovani-tun"),
          QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
          QStringLiteral("name"), QStringLiteral("eth7")}},
        {"a bridge",
         {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("tovani-tun"),
          QStringLiteral("type"), QStringLiteral("bridge")}},
        {"a TUN device made for nobody",
         {QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
          QStringLiteral("tovani-tun"), QStringLiteral("mode"), QStringLiteral("tun")}},
        {"a TAP device made for this user",
         {QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
          QStringLiteral("tovani-tun"), QStringLiteral("mode"), QStringLiteral("tap"),
          QStringLiteral("user"), user}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(ipAll({row.made}));
        const auto before = NetworkNamespace::state();
        {
            // Gone before the state is compared, so the destructor after a refused set-up is
            // checked too.
            TunnelNetwork network(filesIn(folder), ::getuid());
            const auto problem = network.setUp(settings());
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->reason.contains(QStringLiteral("another network device")))
                << problem->reason.toStdString();
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        EXPECT_EQ(TunnelNetwork::removeLeftovers(filesIn(folder), ::getuid()),
                  TunnelNetwork::Leftovers::nothing);
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());

        // Runs the real program rather than the library call, with the environment naming the
        // test's owner folder. It is started by hand because the exit code is needed, which the
        // shared helper does not return.
        QProcess administrator;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), owner);
        administrator.setProcessEnvironment(environment);
        administrator.setProcessChannelMode(QProcess::MergedChannels);
        administrator.start(kProvider,
                            {QStringLiteral("--clean-up"), QStringLiteral("--all-users")});
        ASSERT_TRUE(administrator.waitForFinished());
        // Finding a foreign device under the tunnel's name is no failure for the clean-up.
        EXPECT_EQ(administrator.exitCode(), 0) << administrator.readAll().toStdString();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        // The rows share one device name, so each must be gone before the next is made. Deleting
        // one end of a veth pair takes its peer along.
        ASSERT_TRUE(
            ipAll({{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("tovani-tun")}}));
    }
}

TEST(TunnelNetworkTest, OneTunnelOwnsTheSetUpAndNothingElseTouchesIt) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir folder;
    TunnelNetwork first(filesIn(folder), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    const auto owned = NetworkNamespace::state();

    // The same folder with another configuration name: the lock goes by the folder, so this one
    // has to be refused.
    const auto other = TunnelNetwork::Files::in(folder.path(), QStringLiteral("other"));
    expectRefusedWhileTheOwnerLives(other, ::getuid(), owned);
    // Even a clean-up for the owner's own configuration must see that the owner is alive and leave
    // it alone.
    EXPECT_EQ(TunnelNetwork::removeLeftovers(filesIn(folder), ::getuid()),
              TunnelNetwork::Leftovers::forUser)
        << "a clean-up finds the owner alive";
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
    // The owner still regards itself as set up after the attempts around it.
    EXPECT_TRUE(first.settings());

    expectFreeAfterItEnds(first, other, before);
}

TEST(TunnelNetworkTest, UnderTheKillSwitchAnUnexpectedEndKeepsOnlyTheFilter) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir folder;
    const auto files = filesIn(folder);
    // An empty file at this path is enough to turn the kill switch on.
    QFile marker(files.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    // ip prints a rule as its priority followed by a colon, which this looks for.
    const auto tunnelRule = QStringLiteral("%1:").arg(TunnelNetwork::tunnelRulePriority);

    TunnelNetwork network(files, ::getuid());
    ASSERT_FALSE(network.setUp(settings()));
    // With the marker in place, the link, the routes and the rules go and the filter stays.
    network.tearDown(TunnelNetwork::Ending::unexpected);
    EXPECT_TRUE(filterInstalled());
    EXPECT_FALSE(rules().contains(tunnelRule));
    EXPECT_FALSE(
        ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("tovani-tun")}).ok);
    EXPECT_EQ(deviceFor(QStringLiteral("-4"), QStringLiteral("198.51.100.7")),
              QStringLiteral("uplink"))
        << "routes are as before: the filter alone holds";

    // A clean-up leaves it while the rule is on, and a process leaving does too.
    EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()), TunnelNetwork::Leftovers::nothing);
    // A temporary that is destroyed at once without having set anything up: its destructor must
    // not take the kept filter away.
    TunnelNetwork{files, ::getuid()};
    EXPECT_TRUE(filterInstalled());
    // The next set-up takes it over; a requested end removes everything.
    ASSERT_FALSE(network.setUp(settings()));
    // The marker is still there at this point, so a requested end outweighs it.
    network.tearDown(TunnelNetwork::Ending::requested);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());

    // A kept filter goes with a clean-up once the rule is off, and with a
    // requested end of a tunnel that never set up.
    for (const bool byCleanUp : {true, false}) {
        SCOPED_TRACE(byCleanUp ? "clean-up with the rule off" : "requested end");
        // Both branches below delete the marker, so each pass has to put it back before its
        // set-up.
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
        ASSERT_TRUE(filterInstalled());
        if (byCleanUp) {
            // The marker must go first, since a clean-up that finds it keeps the filter. The
            // result is `nothing` although a filter was just removed, so it does not tell whether
            // the call changed anything.
            QFile::remove(files.keepFilter);
            EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()),
                      TunnelNetwork::Leftovers::nothing);
        } else {
            // The reverse order: the marker is still in place while a new object, which never set
            // up, ends on request. It goes afterwards only to leave the folder as it was.
            TunnelNetwork{files, ::getuid()}.tearDown(TunnelNetwork::Ending::requested);
            QFile::remove(files.keepFilter);
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}

TEST(TunnelNetworkTest, TheMachineWideFolderIsUsedOnlyWhenRootsAndWritableByNobodyElse) {
    TOVANI_IN_NETWORK_NAMESPACE();
    const auto before = NetworkNamespace::state();
    struct Case {
        const char* what;
        // Without a mode the folder is never made.
        std::optional<mode_t> mode;
        bool link;
        // Null for a folder that must be accepted, otherwise a part of the reason expected.
        const char* refusal;
    };
    // What decides is the write bits: 0750 and 0755 give none to the group or to others, 01770
    // gives one to the group and 01777 to both. The sticky bit does not make up for them.
    const std::vector<Case> cases{
        {"root's, readable by the group", 0750, false, nullptr},
        {"root's, readable by anyone", 0755, false, nullptr},
        {"sticky and writable by the group, as earlier versions made it", 01770, false,
         "writable by nobody else"},
        {"writable by anyone", 01777, false, "writable by nobody else"},
        {"a link to a good one", 0750, true, "cannot open"},
        {"missing", std::nullopt, false, "is missing"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        QTemporaryDir machine;
        QTemporaryDir runtime;
        auto folder = machine.filePath(QStringLiteral("owner"));
        if (entry.mode) {
            const auto made = machineWideFolder(machine, *entry.mode);
            // The folder behind the link would be accepted under its own path, so the refusal is
            // due to the link alone.
            if (entry.link) {
                folder = machine.filePath(QStringLiteral("link"));
                ASSERT_TRUE(QFile::link(made, folder));
            }
        }
        // Constructing the object checks nothing that could be seen here; the refusal comes from
        // the set-up.
        TunnelNetwork network(machineWideIn(folder, runtime), ::getuid());
        const auto problem = network.setUp(settings());
        if (!entry.refusal) {
            ASSERT_FALSE(problem) << problem->reason.toStdString();
            // The accepted folder serves for the lock, and nothing visible may be written into it.
            EXPECT_TRUE(QDir(folder).isEmpty());
            network.tearDown();
        } else {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->reason.contains(QString::fromLatin1(entry.refusal)))
                << problem->reason.toStdString();
        }
        // The object is still alive here, so it is the explicit end, or the refusal, that left the
        // state unchanged, not the destructor.
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}

TEST(TunnelNetworkTest, ACleanUpWithoutTheMachineWideFolderHasNothingToDoAndNoAdvice) {
    TOVANI_IN_NETWORK_NAMESPACE();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    // Names a folder that is never created, as on a machine without the install step.
    const auto files = machineWideIn(machine.filePath(QStringLiteral("owner")), runtime);
    tovani::testing::LogCapture::clear();
    // The capture replaces Qt's handler for the one call only; passing null afterwards restores
    // the default, so later tests log as usual.
    qInstallMessageHandler(&tovani::testing::LogCapture::handler);
    const auto left = TunnelNetwork::removeLeftovers(files, ::getuid());
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(left, TunnelNetwork::Leftovers::nothing);
    // On failure the message lists the whole captured log.
    EXPECT_TRUE(tovani::testing::LogCapture::lines().filter(QStringLiteral("install")).isEmpty())
        << tovani::testing::LogCapture::lines().join(u'\n').toStdString();
    // A clean-up must not create the folder it did not find.
    EXPECT_FALSE(QFileInfo::exists(files.ownerFolder));
}

TEST(TunnelNetworkTest, OneTunnelOwnsTheSetUpOfTheMachineWhateverItsUserOrFolder) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir otherRuntime;
    const auto owner = machineWideFolder(machine);
    // The contenders below share this owner folder but use another runtime folder, so only the
    // machine-wide lock can stop them.
    TunnelNetwork first(machineWideIn(owner, runtime), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    const auto owned = NetworkNamespace::state();

    // Just a number passed to the constructor: the process keeps its own user, which is why the
    // owner is still reported as that one.
    constexpr uint kOtherUser = 4321;
    const std::vector<std::pair<const char*, uint>> others{
        {"this user in another runtime folder", ::getuid()},
        {"another user", kOtherUser},
    };
    for (const auto& [what, user] : others) {
        SCOPED_TRACE(what);
        expectRefusedWhileTheOwnerLives(machineWideIn(owner, otherRuntime), user, owned);
    }
    // A user-private runtime folder does not escape the machine-wide lock either.
    EXPECT_EQ(TunnelNetwork::removeLeftovers(machineWideIn(owner, runtime), ::getuid()),
              TunnelNetwork::Leftovers::forUser);
    // The refused attempts and clean-ups must have left the owner set up, or its end below would
    // prove nothing.
    EXPECT_TRUE(first.settings());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());

    expectFreeAfterItEnds(first, machineWideIn(owner, otherRuntime), before);
}

namespace {

// A rule or route at the tunnel's priorities or in its table that the set-up did not add.
struct Neighbour {
    // Becomes part of the test's name, for which GoogleTest allows letters, digits and underscores
    // only; the readable text is in `what`.
    const char* name;
    const char* what;
    // Arguments for ip. The test swaps the word "add" for "del" to remove the entry again, so a
    // row must contain it as an argument of its own.
    QStringList add;
    // A rule of the tunnel's own, which names no user: what an ended
    // set-up left, lifted by whoever sets up next.
    bool lifted;
};

// GoogleTest finds this by argument lookup and prints the short name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const Neighbour& neighbour, std::ostream* stream) {
    *stream << neighbour.name;
}

// The priorities 5208, 5210 and 5211 and the table 29806 are written out here. They must match
// those the set-up uses, or the rows would collide with nothing and pass without proving anything.
// The two "SameRule" rows differ only in `protocol 116`: without it the rule is a neighbour's and
// stays, with it the rule counts as the tunnel's own and is lifted.
const std::vector<Neighbour> kNeighbours{
    {"DirectPriorityRule",
     "a rule at the direct priority to another network",
     {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
      QStringLiteral("5210"), QStringLiteral("from"), QStringLiteral("192.0.2.0/24"),
      QStringLiteral("table"), QStringLiteral("main")},
     false},
    {"TunnelPriorityRule",
     "a rule at the tunnel's priority with another mark and table",
     {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
      QStringLiteral("5211"), QStringLiteral("fwmark"), QStringLiteral("0x1"),
      QStringLiteral("table"), QStringLiteral("100")},
     false},
    {"EnginePriorityRule6",
     "an IPv6 rule at the engine's priority to another table",
     {QStringLiteral("-6"), QStringLiteral("rule"), QStringLiteral("add"),
      QStringLiteral("priority"), QStringLiteral("5208"), QStringLiteral("to"),
      QStringLiteral("2001:db8:7::/48"), QStringLiteral("table"), QStringLiteral("100")},
     false},
    {"RouteInTunnelTable",
     "a route of its own in the tunnel's table",
     {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("192.0.2.0/24"),
      QStringLiteral("dev"), QStringLiteral("uplink"), QStringLiteral("table"),
      QStringLiteral("29806")},
     false},
    {"SameRule",
     "the very rule the set-up adds for one direct network",
     {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
      QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("192.168.0.0/16"),
      QStringLiteral("table"), QStringLiteral("main")},
     false},
    // Its removal by the tunnel's selector would remove this one too, were
    // the tunnel's not told apart by its protocol.
    {"RuleTheSelectorCovers",
     "a rule the tunnel's selector covers",
     {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
      QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("10.0.0.0/8"),
      QStringLiteral("iif"), QStringLiteral("lo"), QStringLiteral("table"), QStringLiteral("main")},
     false},
    {"SameRuleAndProtocol",
     "the very rule the set-up adds, its protocol included",
     {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
      QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("192.168.0.0/16"),
      QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("protocol"),
      QStringLiteral("116")},
     true},
};

// Each row in a namespace of its own: together they would take long enough on a loaded
// machine to reach the namespace's limit, which is there for hangs.
class TunnelNetworkTest : public ::testing::TestWithParam<Neighbour> {};

} // namespace

// Rules and routes at the tunnel's priorities and in its table that the set-up
// did not add stay through its start, its end and a clean-up, and a set-up that
// fails halfway removes only what it added.
TEST_P(TunnelNetworkTest, RemovesOnlyWhatItAddedByItsFullSelector) {
    TOVANI_IN_NETWORK_NAMESPACE();
    // Needed before the neighbour is added, because the route row goes through the uplink.
    ASSERT_TRUE(makeUplink());
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(machineWideFolder(machine), runtime);
    const auto& entry = GetParam();
    SCOPED_TRACE(entry.what);
    ASSERT_TRUE(ipAll({entry.add}));
    // Taken with the neighbour in place, so an equal state later means that it survived.
    const auto before = NetworkNamespace::state();
    {
        TunnelNetwork network(files, ::getuid());
        const auto problem = network.setUp(settings());
        ASSERT_FALSE(problem) << problem->reason.toStdString();
        // The neighbour must not keep the set-up from working: a public address still goes into
        // the tunnel.
        EXPECT_EQ(deviceFor(QStringLiteral("-4"), QStringLiteral("203.0.113.7")),
                  QStringLiteral("tovani-tun"));
        // A clean-up while the tunnel is up reports it and leaves it. The destructor then ends the
        // tunnel, and the state is compared after that.
        EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()),
                  TunnelNetwork::Leftovers::forUser);
    }
    // The word is searched for because its place varies: second in `rule add`, third in `-6 rule
    // add`.
    auto removal = entry.add;
    removal[removal.indexOf(QStringLiteral("add"))] = QStringLiteral("del");
    if (entry.lifted) {
        // Deleting by the full selector fails when no such rule is left, which shows that it was
        // lifted.
        EXPECT_FALSE(ip(removal).ok) << "it went with the tunnel's own";
    } else {
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()),
                  TunnelNetwork::Leftovers::nothing);
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        // The neighbour can still be deleted by its own full selector, so it is there as it was
        // added.
        ASSERT_TRUE(ipAll({removal}));
    }
}

// The prefix makes these a suite of their own, Neighbours/TunnelNetworkTest, apart from the plain
// tests that use the same suite name.
INSTANTIATE_TEST_SUITE_P(Neighbours, TunnelNetworkTest, ::testing::ValuesIn(kNeighbours),
                         [](const ::testing::TestParamInfo<Neighbour>& info) {
                             return std::string(info.param.name);
                         });

// The one runner of ip and nft scripts refuses a line that could start another
// command, and runs nothing of its script.
TEST(TunnelNetworkTest, AScriptLineWithAControlCharacterRunsNothing) {
    QTemporaryDir folder;
    const auto output = folder.filePath(QStringLiteral("ran"));
    // The shell copies its standard input to the path given as `$0`. The redirection creates the
    // file even when no input comes, so a missing file proves that the shell never started.
    const QStringList program{QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), output};
    const auto script = [&](const QString& line) {
        // A file left by the previous run would be taken for a sign that this one ran.
        QFile::remove(output);
        // The line under test comes second, after a good one, so the whole script has to be
        // checked before any of it is run.
        return tovani::provider::NetworkCommand::script(QStringLiteral("/bin/sh"), program,
                                                        {QStringLiteral("link show"), line});
    };
    // Positive control: a plain script runs, each line as written.
    ASSERT_TRUE(script(QStringLiteral("rule show")).ok);
    QFile ran(output);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    EXPECT_EQ(ran.readAll(), QByteArray("link show\nrule show\n"));

    // More than the two line ends of ASCII: the Unicode next-line, line-separator and
    // paragraph-separator characters are refused as well, and so are the tab, the null character
    // and delete, which start no new line.
    for (const char16_t character : {u'\n', u'\r', u'\t', char16_t(0), char16_t(0x7f),
                                     char16_t(0x85), char16_t(0x2028), char16_t(0x2029)}) {
        const auto line = QStringLiteral("rule show") + QChar(character) +
                          QStringLiteral("rule del priority 1000");
        // "rule show" fills positions 0 to 8, so position 9 holds the inserted character; the
        // trace gives its hexadecimal code, such as 2028.
        SCOPED_TRACE(QString::number(line.at(9).unicode(), 16).toStdString());
        const auto refused = script(line);
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.problem.contains(QStringLiteral("control character")))
            << refused.problem.toStdString();
        EXPECT_FALSE(QFile::exists(output)) << "nothing ran";
    }
}

// A held lock is refused naming the user of the process that took it, and
// that process only when it is seen holding it; else the administrator's way
// back. A taker that has ended is said to have.
TEST(TunnelNetworkTest, ARefusalNamesWhoHoldsTheLockOnlyWhenItIsSeenHoldingIt) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto owner = machineWideFolder(machine);
    // The lock's holders run as this user, while the set-ups that get refused run as the test's
    // own.
    const uid_t member = NetworkNamespace::otherUser;
    const auto files = machineWideIn(owner, runtime);
    // The folder stays closed to others at 0750, so the second user gets in through the group.
    // Reading is enough, as flock works on a descriptor opened for reading.
    ASSERT_EQ(::chown(QFile::encodeName(owner).constData(), 0, member), 0);
    // QTemporaryDir makes its folder accessible to its owner only; 0711 lets the second user pass
    // through to the owner folder without listing what is beside it.
    ASSERT_EQ(::chmod(QFile::encodeName(machine.path()).constData(), 0711), 0);
    const auto administrator = QStringLiteral("--clean-up --all-users");

    // What became of the process that took the lock, and so what the refusal says. `holds`: it is
    // named, with the command to kill it. `ended`: it is said to have ended, and the
    // administrator's command is given. `handedOn`: it lives without the lock, so it is named but
    // not to be killed, and the administrator's command is given.
    enum class Taker { holds, ended, handedOn };
    struct Case {
        const char* what;
        QString program;
        // Prints the pid of a process to end with the row.
        QStringList arguments;
        Taker taker;
        // The program ends once the lock is handed on.
        bool ends;
    };
    // Each takes the lock once the last row's holder, killed, has let it go.
    const std::vector<Case> cases{
        {"the process that took it",
         QStringLiteral("flock"),
         {QStringLiteral("-w10"), QStringLiteral("-o"), owner, QStringLiteral("sh"),
          QStringLiteral("-c"), QStringLiteral("echo $$; exec sleep 60")},
         Taker::holds,
         false},
        {"a child of the process that took it and ended",
         QStringLiteral("flock"),
         {QStringLiteral("-w10"), owner, QStringLiteral("sh"), QStringLiteral("-c"),
          QStringLiteral("sleep 60 & echo $!")},
         Taker::ended,
         true},
        // The shell still has the folder open, but not the descriptor that
        // holds the lock; flock, which took it on the shell's descriptor, ended.
        {"a shell that let its locked descriptor go to a child, with the folder open again",
         QStringLiteral("sh"),
         {QStringLiteral("-c"),
          QStringLiteral("exec 9<\"$0\"; flock -w 10 9 || exit 1; sleep 60 & "
                         "exec 9<&- 8<\"$0\"; echo $!; exec sleep 60"),
          owner},
         Taker::ended,
         false},
        {"a child of the process that took it, which lives on without it",
         QStringLiteral("perl"),
         {QStringLiteral("-e"),
          QStringLiteral("$| = 1; open(my $d, '<', $ARGV[0]) or exit 1; flock($d, 2) or exit 1; "
                         "my $child = fork(); if ($child == 0) { sleep 60; exit 0; } "
                         "close($d); print \"$child\\n\"; sleep 60;"),
          owner},
         Taker::handedOn,
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        QProcess holder;
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group. If either fails, the child exits rather than run on as root.
        holder.setChildProcessModifier([id = member] {
            if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
                ::_exit(126);
            }
        });
        holder.start(entry.program, entry.arguments);
        // Waits for a whole line, since output may come in pieces. The programs print it only once
        // the lock is where the row wants it, so it is also the signal to go on.
        while (!holder.canReadLine() && holder.waitForReadyRead(5000)) {
        }
        const auto command = holder.readLine().trimmed().toInt();
        // A missing line reads as 0, and sending a signal to process 0 would hit the test's own
        // process group.
        ASSERT_GT(command, 0);
        // Read before waiting for the end, as QProcess reports 0 for a process that has finished.
        const auto taker = holder.processId();
        if (entry.ends) {
            // The refusal can call the taker ended only once it really is.
            ASSERT_TRUE(holder.waitForFinished());
        }
        const auto held = TunnelNetwork(files, ::getuid()).setUp(settings());
        ASSERT_TRUE(held);
        // In the third row this is the shell, which has the folder open but not the lock: it must
        // not be offered for killing.
        EXPECT_EQ(held->reason.contains(QStringLiteral("sudo kill %1").arg(taker)),
                  entry.taker == Taker::holds)
            << held->reason.toStdString();
        EXPECT_EQ(held->reason.contains(QStringLiteral("Process %1 of user %2").arg(taker).arg(member)),
                  entry.taker != Taker::ended)
            << held->reason.toStdString();
        EXPECT_EQ(held->reason.contains(QStringLiteral("has ended")), entry.taker == Taker::ended)
            << held->reason.toStdString();
        EXPECT_EQ(held->reason.contains(administrator), entry.taker != Taker::holds)
            << held->reason.toStdString();
        ::kill(command, SIGKILL);
        // The printed process and the started program both have to go: in the first row the
        // program holds the lock, in the others the printed child does. A survivor would keep the
        // next row waiting for the lock.
        holder.kill();
        holder.waitForFinished();
    }
}

// A clean-up holds the lock for a moment (the app runs one whenever it saves a
// configuration no provider answers for, as at a connect): a set-up waits it
// out rather than taking it for a live tunnel.
TEST(TunnelNetworkTest, ASetUpWaitsOutAMomentsHoldOfTheLock) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto owner = machineWideFolder(machine);
    QProcess holder;
    // `-n` makes flock give up at once if the lock is taken, so the word "held" is printed only
    // with the lock in hand. The hold then lasts one second of real time.
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-n"), owner, QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("echo held; sleep 1")});
    // Without this wait the set-up could get to the lock first and pass without having waited for
    // anything.
    ASSERT_TRUE(holder.waitForReadyRead(5000));
    TunnelNetwork network(machineWideIn(owner, runtime), ::getuid());
    // Blocks until the holder lets go. The one-second hold has to stay shorter than the time a
    // set-up is willing to wait.
    const auto problem = network.setUp(settings());
    EXPECT_FALSE(problem) << problem->reason.toStdString();
    EXPECT_FALSE(network.tearDown());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    holder.waitForFinished();
}

// A configuration whose name is more than a plain file name starts nothing.
TEST(TunnelNetworkTest, AConfigurationNameOfOtherCharactersIsRefusedBeforeAnySetUp) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    // The state folder for the program, kept apart so that the owner folder can be checked for
    // being empty.
    QTemporaryDir data;
    const auto owner = machineWideFolder(machine);
    // The names the app gives its configurations are accepted.
    for (const auto& name : {QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
                             QStringLiteral("configuration")}) {
        // The first name has hyphens inside, so it is only the leading one in "-x" below that is
        // refused.
        EXPECT_TRUE(TunnelNetwork::Files::isConfigurationName(name)) << name.toStdString();
    }
    for (const auto& name : {QStringLiteral("my vpn"), QStringLiteral("a+b"), QStringLiteral("-x"),
                             QStringLiteral("ünï")}) {
        SCOPED_TRACE(name.toStdString());
        // The program takes the configuration name from the socket's file name: "a+b.sock" stands
        // for the configuration "a+b".
        const auto socket = runtime.filePath(name + QStringLiteral(".sock"));
        // The helper returns once the program has ended, which it does by itself after refusing
        // the name, with its error output merged into the result.
        const auto output = runWithOwnerFolder({kProvider, QStringLiteral("--socket"), socket,
                                                QStringLiteral("--state-folder"), data.path()},
                                               owner);
        EXPECT_TRUE(output.contains(QStringLiteral("the configuration name \"%1\"").arg(name)))
            << output.toStdString();
        // No socket and an untouched owner folder show that the name is checked before the program
        // listens or sets anything up.
        EXPECT_FALSE(QFileInfo::exists(socket));
        EXPECT_TRUE(QDir(owner).isEmpty());
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}
