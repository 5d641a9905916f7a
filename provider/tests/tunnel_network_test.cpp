#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "provider/process_identity.h"
#include "provider/tunnel_network.h"
#include "testsupport/network_namespace.h"

using tovani::provider::ProcessIdentity;
using tovani::provider::TunnelNetwork;
using tovani::provider::TunnelNetworkRecord;
using tovani::provider::TunnelNetworkSettings;
using tovani::testing::NetworkNamespace;

namespace {

const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun",)"
    R"("mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]}}],"outbounds":[]})");

NetworkNamespace::Ip ip(const QStringList& arguments) {
    return NetworkNamespace::run(arguments);
}

bool ipAll(const QList<QStringList>& commands) {
    for (const auto& command : commands) {
        if (!ip(command).ok) {
            ADD_FAILURE() << "ip " << command.join(u' ').toStdString();
            return false;
        }
    }
    return true;
}

// The device a packet to `destination` (with the socket mark `mark`) leaves
// by, or nothing when it is refused.
std::optional<QString> deviceFor(const QString& family, const QString& destination,
                                 const QString& mark = QStringLiteral("0")) {
    const auto route = ip({QStringLiteral("-j"), family, QStringLiteral("route"),
                           QStringLiteral("get"), destination, QStringLiteral("mark"), mark});
    if (!route.ok) {
        return std::nullopt;
    }
    return QJsonDocument::fromJson(route.output.toUtf8())
        .array()
        .at(0)
        .toObject()
        .value(QStringLiteral("dev"))
        .toString();
}

// A host with an uplink that carries IPv4 and IPv6 default routes.
bool makeUplink() {
    return ipAll({
        {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("uplink"),
         QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
         QStringLiteral("name"), QStringLiteral("gateway")},
        // No link-local addresses: their late address checks would change the state compared.
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("uplink"),
         QStringLiteral("addrgenmode"), QStringLiteral("none")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("gateway"),
         QStringLiteral("addrgenmode"), QStringLiteral("none")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("gateway"),
         QStringLiteral("up")},
        {QStringLiteral("address"), QStringLiteral("add"), QStringLiteral("10.9.0.2/24"),
         QStringLiteral("dev"), QStringLiteral("uplink")},
        {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("add"),
         QStringLiteral("2001:db8:9::2/64"), QStringLiteral("dev"), QStringLiteral("uplink"),
         QStringLiteral("nodad")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("uplink"),
         QStringLiteral("up")},
        {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
         QStringLiteral("via"), QStringLiteral("10.9.0.1")},
        {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("add"),
         QStringLiteral("default"), QStringLiteral("via"), QStringLiteral("2001:db8:9::1")},
    });
}

TunnelNetworkSettings settings() {
    return std::get<TunnelNetworkSettings>(TunnelNetworkSettings::fromConfig(kConfig));
}

TunnelNetwork::Files filesIn(const QTemporaryDir& folder) {
    return TunnelNetwork::Files::in(folder.path(), QStringLiteral("configuration"));
}

// A machine-wide owner folder as the install step makes it: root's (the test
// is root in its namespace), sticky, group-writable.
QString machineWideFolder(const QTemporaryDir& folder, mode_t mode = 01770) {
    const auto path = folder.filePath(QStringLiteral("owner"));
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
}

TunnelNetwork::Files machineWideIn(const QString& ownerFolder, const QTemporaryDir& runtime) {
    return TunnelNetwork::Files::machineWide(ownerFolder, runtime.path(),
                                             QStringLiteral("configuration"));
}

bool filterInstalled() {
    return QProcess::execute(NetworkNamespace::nft(),
                             {QStringLiteral("list"), QStringLiteral("table"),
                              QStringLiteral("inet"), QStringLiteral("tovani")}) == 0;
}

// While a first tunnel owns the set-up (`owned`), one of `files` and `user` is
// refused, and its clean-up finds the owner alive and changes nothing.
void expectRefusedWhileTheOwnerLives(const TunnelNetwork::Files& files, uint user,
                                     const QString& owned) {
    TunnelNetwork second(files, user);
    const auto refused = second.setUp(settings());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains(QStringLiteral("another tunnel"))) << refused->toStdString();
    second.tearDown(TunnelNetwork::Ending::requested);
    EXPECT_FALSE(TunnelNetwork::removeLeftovers(files, user)) << "a clean-up finds the owner alive";
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
}

// Once `first` ends, all is as `before`, and a tunnel of `files` may set up.
void expectFreeAfterItEnds(TunnelNetwork& first, const TunnelNetwork::Files& files,
                           const QString& before) {
    first.tearDown();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    TunnelNetwork second(files, ::getuid());
    ASSERT_FALSE(second.setUp(settings())) << "the set-up is free again";
    second.tearDown();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

QString rules() {
    return ip({QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")}).output +
           ip({QStringLiteral("-6"), QStringLiteral("rule"), QStringLiteral("show")}).output;
}

} // namespace

TEST(TunnelNetworkTest, RoutesIntoTheTunnelAroundItsOwnTrafficAndUndoesItExactly) {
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
    const QString mark = QStringLiteral("0x%1").arg(TunnelNetwork::engineMark, 0, 16);
    QTemporaryDir folder;
    const auto record = filesIn(folder).record(::getuid());

    {
        TunnelNetwork network(filesIn(folder), ::getuid());
        const auto problem = network.setUp(settings());
        ASSERT_FALSE(problem) << problem->toStdString();
        EXPECT_TRUE(QFile::exists(record));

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
        EXPECT_TRUE(tun.value(QStringLiteral("info_data"))
                        .toObject()
                        .value(QStringLiteral("persist"))
                        .toBool());
        EXPECT_TRUE(ip({QStringLiteral("-4"), QStringLiteral("address"), QStringLiteral("show"),
                        QStringLiteral("tovani-tun")})
                        .output.contains(QStringLiteral("inet 172.19.0.1/30")));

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
            EXPECT_EQ(deviceFor(entry.family, entry.destination, entry.mark), entry.device);
        }
        // No engine is attached to the device yet.
        EXPECT_FALSE(network.isInPlace());
        EXPECT_TRUE(filterInstalled());

        // Setting up again leaves one set of rules, not two.
        const auto once = rules();
        ASSERT_FALSE(network.setUp(settings()));
        EXPECT_EQ(rules().toStdString(), once.toStdString());

        network.tearDown();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        EXPECT_FALSE(QFile::exists(record));
        EXPECT_EQ(deviceFor(QStringLiteral("-6"), QStringLiteral("2001:db8:77::1")),
                  QStringLiteral("uplink"));

        ASSERT_FALSE(network.setUp(settings()));
    }
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString())
        << "going away undoes it too";
}

TEST(TunnelNetworkTest, LeavesWhatIsNotItsOwnAlone) {
    TOVANI_IN_NETWORK_NAMESPACE();
    QTemporaryDir folder;
    const auto record = filesIn(folder).record(::getuid());
    // A device of another kind under the tunnel's name, and a record naming another device.
    ASSERT_TRUE(ipAll({{QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("tovani-tun"),
                        QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                        QStringLiteral("name"), QStringLiteral("eth7")}}));
    const auto before = NetworkNamespace::state();
    {
        TunnelNetwork network(filesIn(folder), ::getuid());
        const auto problem = network.setUp(settings());
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(QStringLiteral("another network device")))
            << problem->toStdString();
    }
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());

    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("device"), QStringLiteral("eth7")},
                                         {QStringLiteral("netns"),
                                          TunnelNetworkRecord::thisNetworkNamespace()}})
                   .toJson());
    file.close();
    EXPECT_TRUE(TunnelNetwork::removeLeftovers(filesIn(folder), ::getuid()));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    EXPECT_FALSE(QFile::exists(record));

    // A filter table of the tunnel's name that no record of this user's names.
    ASSERT_EQ(QProcess::execute(NetworkNamespace::nft(),
                                {QStringLiteral("add"), QStringLiteral("table"),
                                 QStringLiteral("inet"), QStringLiteral("tovani")}),
              0);
    const auto withFilter = NetworkNamespace::state();
    {
        TunnelNetwork network(filesIn(folder), ::getuid());
        const auto problem = network.setUp(settings());
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(QStringLiteral("no tunnel of this user added")))
            << problem->toStdString();
        network.tearDown();
    }
    EXPECT_TRUE(TunnelNetwork::removeLeftovers(filesIn(folder), ::getuid()));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), withFilter.toStdString());
}

TEST(TunnelNetworkTest, OneTunnelOwnsTheSetUpAndNothingElseTouchesIt) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir folder;
    TunnelNetwork first(filesIn(folder), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    const auto owned = NetworkNamespace::state();

    const auto other = TunnelNetwork::Files::in(folder.path(), QStringLiteral("other"));
    expectRefusedWhileTheOwnerLives(other, ::getuid(), owned);
    EXPECT_FALSE(TunnelNetwork::removeLeftovers(filesIn(folder), ::getuid()))
        << "a clean-up finds the owner alive";
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
    EXPECT_TRUE(first.settings());

    expectFreeAfterItEnds(first, other, before);
}

TEST(TunnelNetworkTest, UnderTheKillSwitchAnUnexpectedEndKeepsOnlyTheFilter) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir folder;
    const auto files = filesIn(folder);
    QFile marker(files.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    const auto tunnelRule = QStringLiteral("%1:").arg(TunnelNetwork::tunnelRulePriority);

    TunnelNetwork network(files, ::getuid());
    ASSERT_FALSE(network.setUp(settings()));
    network.tearDown(TunnelNetwork::Ending::unexpected);
    EXPECT_TRUE(filterInstalled());
    EXPECT_FALSE(rules().contains(tunnelRule));
    EXPECT_FALSE(
        ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("tovani-tun")}).ok);
    EXPECT_EQ(deviceFor(QStringLiteral("-4"), QStringLiteral("198.51.100.7")),
              QStringLiteral("uplink"))
        << "routes are as before: the filter alone holds";

    // A clean-up leaves it while the rule is on, and a process leaving does too.
    EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()));
    TunnelNetwork{files, ::getuid()};
    EXPECT_TRUE(filterInstalled());
    // The next set-up takes it over; a requested end removes everything.
    ASSERT_FALSE(network.setUp(settings()));
    network.tearDown(TunnelNetwork::Ending::requested);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());

    // A kept filter goes with a clean-up once the rule is off, and with a
    // requested end of a tunnel that never set up.
    for (const bool byCleanUp : {true, false}) {
        SCOPED_TRACE(byCleanUp ? "clean-up with the rule off" : "requested end");
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
        ASSERT_TRUE(filterInstalled());
        if (byCleanUp) {
            QFile::remove(files.keepFilter);
            EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()));
        } else {
            TunnelNetwork{files, ::getuid()}.tearDown(TunnelNetwork::Ending::requested);
            QFile::remove(files.keepFilter);
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}

TEST(TunnelNetworkTest, TheMachineWideFolderIsUsedOnlyWhenRootsAndSticky) {
    TOVANI_IN_NETWORK_NAMESPACE();
    const auto before = NetworkNamespace::state();
    struct Case {
        const char* what;
        std::optional<mode_t> mode;
        bool link;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"root's, sticky, for the group", 01770, false, nullptr},
        {"not sticky", 0770, false, "sticky"},
        {"writable by anyone", 01777, false, "not writable by others"},
        {"a link to a good one", 01770, true, "cannot open"},
        {"missing", std::nullopt, false, "is missing"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        QTemporaryDir machine;
        QTemporaryDir runtime;
        auto folder = machine.filePath(QStringLiteral("owner"));
        if (entry.mode) {
            const auto made = machineWideFolder(machine, *entry.mode);
            if (entry.link) {
                folder = machine.filePath(QStringLiteral("link"));
                ASSERT_TRUE(QFile::link(made, folder));
            }
        }
        TunnelNetwork network(machineWideIn(folder, runtime), ::getuid());
        const auto problem = network.setUp(settings());
        if (!entry.refusal) {
            ASSERT_FALSE(problem) << problem->toStdString();
            EXPECT_TRUE(QFile::exists(machineWideIn(folder, runtime).record(::getuid())));
            network.tearDown();
        } else {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->contains(QString::fromLatin1(entry.refusal)))
                << problem->toStdString();
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}

TEST(TunnelNetworkTest, OneTunnelOwnsTheSetUpOfTheMachineWhateverItsUserOrFolder) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir otherRuntime;
    const auto owner = machineWideFolder(machine);
    TunnelNetwork first(machineWideIn(owner, runtime), ::getuid());
    ASSERT_FALSE(first.setUp(settings()));
    const auto owned = NetworkNamespace::state();

    constexpr uint kOtherUser = 4321;
    // Another user's record that names the first tunnel's set-up: a clean-up of
    // theirs must not act on it while the first tunnel lives.
    QFile planted(machineWideIn(owner, otherRuntime).record(kOtherUser));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    QFile own(machineWideIn(owner, runtime).record(::getuid()));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    planted.write(own.readAll());
    planted.close();

    const std::vector<std::pair<const char*, uint>> others{
        {"this user in another runtime folder", ::getuid()},
        {"another user", kOtherUser},
    };
    for (const auto& [what, user] : others) {
        SCOPED_TRACE(what);
        expectRefusedWhileTheOwnerLives(machineWideIn(owner, otherRuntime), user, owned);
    }
    // A user-private runtime folder does not escape the machine-wide lock either.
    EXPECT_FALSE(TunnelNetwork::removeLeftovers(machineWideIn(owner, runtime), ::getuid()));
    EXPECT_TRUE(first.settings());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());

    expectFreeAfterItEnds(first, machineWideIn(owner, otherRuntime), before);
}

// Rules and routes at the tunnel's priorities and in its table that the set-up
// did not add stay through its start, its end and a clean-up, and a set-up that
// fails halfway removes only what it added.
TEST(TunnelNetworkTest, RemovesOnlyWhatItAddedByItsFullSelector) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(machineWideFolder(machine), runtime);
    struct Case {
        const char* what;
        QStringList add;
        // The set-up fails (it would add the very same rule).
        bool fails;
    };
    const std::vector<Case> cases{
        {"a rule at the direct priority to another network",
         {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
          QStringLiteral("5210"), QStringLiteral("from"), QStringLiteral("192.0.2.0/24"),
          QStringLiteral("table"), QStringLiteral("main")},
         false},
        {"a rule at the tunnel's priority with another mark and table",
         {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
          QStringLiteral("5211"), QStringLiteral("fwmark"), QStringLiteral("0x1"),
          QStringLiteral("table"), QStringLiteral("100")},
         false},
        {"an IPv6 rule at the engine's priority to another table",
         {QStringLiteral("-6"), QStringLiteral("rule"), QStringLiteral("add"),
          QStringLiteral("priority"), QStringLiteral("5208"), QStringLiteral("to"),
          QStringLiteral("2001:db8:7::/48"), QStringLiteral("table"), QStringLiteral("100")},
         false},
        {"a route of its own in the tunnel's table",
         {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("192.0.2.0/24"),
          QStringLiteral("dev"), QStringLiteral("uplink"), QStringLiteral("table"),
          QStringLiteral("29806")},
         false},
        {"the very rule the set-up adds for one direct network",
         {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
          QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("192.168.0.0/16"),
          QStringLiteral("table"), QStringLiteral("main")},
         false},
        // Its removal by the tunnel's selector would remove this one too, were
        // the tunnel's not told apart by its protocol.
        {"a rule the tunnel's selector covers",
         {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
          QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("10.0.0.0/8"),
          QStringLiteral("iif"), QStringLiteral("lo"), QStringLiteral("table"),
          QStringLiteral("main")},
         false},
        // The kernel refuses to add the same rule twice: the set-up fails halfway.
        {"the very rule the set-up adds, its protocol included",
         {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
          QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("192.168.0.0/16"),
          QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("protocol"),
          QStringLiteral("116")},
         true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        ASSERT_TRUE(ipAll({entry.add}));
        const auto before = NetworkNamespace::state();
        {
            TunnelNetwork network(files, ::getuid());
            const auto problem = network.setUp(settings());
            if (entry.fails) {
                ASSERT_TRUE(problem);
                EXPECT_TRUE(problem->contains(QStringLiteral("File exists")))
                    << problem->toStdString();
            } else {
                ASSERT_FALSE(problem) << problem->toStdString();
                EXPECT_EQ(deviceFor(QStringLiteral("-4"), QStringLiteral("203.0.113.7")),
                          QStringLiteral("tovani-tun"));
            }
            EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()) == entry.fails);
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()));
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        auto removal = entry.add;
        removal[removal.indexOf(QStringLiteral("add"))] = QStringLiteral("del");
        ASSERT_TRUE(ipAll({removal}));
    }
}

// What an ended tunnel left (here the filter its kill switch kept) is removed
// by its own user once its owner is gone, even when another process now has
// the owner's pid; never by another user, and never while the owner lives.
TEST(TunnelNetworkTest, ALeftoverGoesOnlyWithItsOwnUserAndItsOwnersEnd) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir otherRuntime;
    const auto owner = machineWideFolder(machine);
    const auto files = machineWideIn(owner, runtime);
    const auto record = files.record(::getuid());
    QProcess running;
    running.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(running.waitForStarted());
    const auto live = ProcessIdentity::of(running.processId());
    ASSERT_TRUE(live);
    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForFinished());
    const auto gone = ProcessIdentity{ended.processId(), live->startTime};

    const auto leaveFilter = [&](const ProcessIdentity& recordedOwner) {
        QFile marker(files.keepFilter);
        EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        TunnelNetwork network(files, ::getuid());
        EXPECT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
        QFile::remove(files.keepFilter);
        QFile file(record);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        auto json = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        json.insert(
            QStringLiteral("owner"),
            QJsonObject{{QStringLiteral("pid"), recordedOwner.pid},
                        {QStringLiteral("start"), QString::number(recordedOwner.startTime)}});
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(json).toJson());
    };

    struct Case {
        const char* what;
        ProcessIdentity owner;
        bool removed;
    };
    const std::vector<Case> cases{
        {"its owner lives", *live, false},
        {"its owner ended", gone, true},
        {"another process has its owner's pid", {live->pid, live->startTime + 1}, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        leaveFilter(entry.owner);
        ASSERT_TRUE(filterInstalled());

        constexpr uint kOtherUser = 4321;
        const auto otherFiles = machineWideIn(owner, otherRuntime);
        const auto refused = TunnelNetwork(otherFiles, kOtherUser).setUp(settings());
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->contains(QStringLiteral("user %1").arg(::getuid())))
            << refused->toStdString();
        TunnelNetwork::removeLeftovers(otherFiles, kOtherUser);
        EXPECT_TRUE(filterInstalled()) << "another user's clean-up leaves it";

        EXPECT_EQ(TunnelNetwork::removeLeftovers(files, ::getuid()), entry.removed);
        EXPECT_EQ(filterInstalled(), !entry.removed);
        EXPECT_EQ(QFile::exists(record), !entry.removed);
        if (!entry.removed) {
            QFile::remove(record);
            ASSERT_EQ(QProcess::execute(NetworkNamespace::nft(),
                                        {QStringLiteral("delete"), QStringLiteral("table"),
                                         QStringLiteral("inet"), QStringLiteral("tovani")}),
                      0);
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
    running.kill();
    running.waitForFinished();
}

// A record under this user's name that another member of the group made is no
// claim of this user's: a clean-up leaves what it names alone. The same record,
// owned by this user, is acted on.
TEST(TunnelNetworkTest, ARecordAnotherUserMadeUnderThisUsersNameIsNotActedOn) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(machineWideFolder(machine), runtime);
    const auto record = QFile::encodeName(files.record(::getuid()));

    // A filter the kill switch kept after its tunnel ended: a leftover its own user may remove.
    QFile marker(files.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    TunnelNetwork network(files, ::getuid());
    ASSERT_FALSE(network.setUp(settings()));
    network.tearDown(TunnelNetwork::Ending::unexpected);
    QFile::remove(files.keepFilter);
    ASSERT_TRUE(filterInstalled());

    const uid_t other = NetworkNamespace::otherUser;
    ASSERT_EQ(::chown(record.constData(), other, other), 0);
    TunnelNetwork::removeLeftovers(files, ::getuid());
    EXPECT_TRUE(filterInstalled());
    EXPECT_TRUE(QFile::exists(QFile::decodeName(record)));

    ASSERT_EQ(::chown(record.constData(), ::getuid(), ::getgid()), 0);
    TunnelNetwork::removeLeftovers(files, ::getuid());
    EXPECT_FALSE(filterInstalled());
    EXPECT_FALSE(QFile::exists(QFile::decodeName(record)));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}
