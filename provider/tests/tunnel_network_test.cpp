#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider/network_command.h"
#include "provider/process_identity.h"
#include "provider/tunnel_network.h"
#include "testsupport/log_capture.h"
#include "testsupport/network_namespace.h"

using tovani::provider::ProcessIdentity;
using tovani::provider::TunnelNetwork;
using tovani::provider::TunnelNetworkRecord;
using tovani::provider::TunnelNetworkSettings;
using tovani::testing::LogCapture;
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

// Replaces `path` with `json`.
void writeJson(const QString& path, const QJsonObject& json) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(json).toJson());
}

const QString kProvider = QStringLiteral(TOVANI_TUNNEL_PROGRAM);

// Runs `command` (as `user` when given), the machine-wide folder being `owner`; its output.
QString runWithOwnerFolder(const QStringList& command, const QString& owner,
                           std::optional<uid_t> user = std::nullopt) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), owner);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (user) {
        process.setChildProcessModifier([id = *user] {
            if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
                ::_exit(126);
            }
        });
    }
    process.start(command.first(), command.mid(1));
    process.waitForFinished();
    return QString::fromLocal8Bit(process.readAll());
}

// Whether a datagram to a public address may leave (a kill switch refuses it at once).
bool publicDatagramLeaves() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
    const bool sent =
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    ::close(fd);
    return sent;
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
        EXPECT_TRUE(problem->contains(QStringLiteral("no record says whose it is")))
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

TEST(TunnelNetworkTest, ACleanUpWithoutTheMachineWideFolderHasNothingToDoAndNoAdvice) {
    TOVANI_IN_NETWORK_NAMESPACE();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(machine.filePath(QStringLiteral("owner")), runtime);
    tovani::testing::LogCapture::clear();
    qInstallMessageHandler(&tovani::testing::LogCapture::handler);
    const bool done = TunnelNetwork::removeLeftovers(files, ::getuid());
    qInstallMessageHandler(nullptr);
    EXPECT_TRUE(done);
    EXPECT_TRUE(tovani::testing::LogCapture::lines().filter(QStringLiteral("install")).isEmpty())
        << tovani::testing::LogCapture::lines().join(u'\n').toStdString();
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
        // A rule of the tunnel's own: an ended set-up that no record claims, so
        // the set-up is refused and left to the administrator.
        bool refused;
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
            if (entry.refused) {
                ASSERT_TRUE(problem);
                EXPECT_TRUE(problem->contains(QStringLiteral("no record says whose it is")))
                    << problem->toStdString();
            } else {
                ASSERT_FALSE(problem) << problem->toStdString();
                EXPECT_EQ(deviceFor(QStringLiteral("-4"), QStringLiteral("203.0.113.7")),
                          QStringLiteral("tovani-tun"));
            }
            EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()) == entry.refused);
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
// The lock, not the process a record names, tells whether its tunnel lives.
TEST(TunnelNetworkTest, ALeftoverGoesOnlyWithItsOwnUserWhateverProcessItNames) {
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
    };
    const std::vector<Case> cases{
        {"a living process", *live},
        {"an ended process", gone},
        {"another process of its owner's pid", {live->pid, live->startTime + 1}},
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

        EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()));
        EXPECT_FALSE(filterInstalled());
        EXPECT_FALSE(QFile::exists(record));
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

// A member writes its own record. Whatever it holds, nothing of it reaches ip
// or nft but the lines a set-up of a valid device writes: the administrator's
// rules stay, no device is made, and the record is named.
TEST(TunnelNetworkTest, NothingOfAPlantedRecordRunsButWhatASetUpWrites) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const QList<QStringList> administrators{
        {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
         QStringLiteral("1000"), QStringLiteral("to"), QStringLiteral("192.0.2.0/24"),
         QStringLiteral("table"), QStringLiteral("main")},
        {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
         QStringLiteral("5210"), QStringLiteral("to"), QStringLiteral("10.0.0.0/8"),
         QStringLiteral("table"), QStringLiteral("main")},
    };
    ASSERT_TRUE(ipAll(administrators));
    // A TUN device that is not this user's.
    ASSERT_TRUE(
        ipAll({{QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
                QStringLiteral("other-tun"), QStringLiteral("mode"), QStringLiteral("tun")}}));
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(machineWideFolder(machine), runtime);
    const auto record = files.record(::getuid());
    const auto undoRoute = [](const QString& device) {
        return QStringLiteral("route del default dev %1 table 29806 proto 116").arg(device);
    };
    const auto injected = QStringLiteral("tovani-tun table 29806 proto 116\n"
                                         "rule del priority 1000\n"
                                         "rule del priority 5210 to 10.0.0.0/8 table main\n"
                                         "tuntap add dev planted mode tun user 0\n"
                                         "rule add priority 900 to 203.0.113.0/24");
    const auto hasAdministratorsRules = [] {
        const auto shown = rules();
        return shown.contains(QStringLiteral("1000:\tfrom all to 192.0.2.0/24 lookup main")) &&
               shown.contains(QStringLiteral("5210:\tfrom all to 10.0.0.0/8 lookup main"));
    };

    // Positive control: the lines such a record hands to ip take the
    // administrator's rules and make a device of the member's.
    {
        ASSERT_TRUE(hasAdministratorsRules());
        QFile batch(runtime.filePath(QStringLiteral("batch")));
        ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
        batch.write((undoRoute(injected) + u'\n').toUtf8());
        batch.close();
        ip({QStringLiteral("-force"), QStringLiteral("-batch"), batch.fileName()});
        EXPECT_FALSE(hasAdministratorsRules());
        EXPECT_TRUE(
            rules().contains(QStringLiteral("900:\tfrom all to 203.0.113.0/24 lookup 29806")));
        EXPECT_TRUE(
            ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("planted")}).ok);
        ASSERT_TRUE(
            ipAll({{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("planted")},
                   {QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
                    QStringLiteral("900")}}));
        ASSERT_TRUE(ipAll(administrators));
        ASSERT_TRUE(hasAdministratorsRules());
    }
    const auto before = NetworkNamespace::state();

    const QJsonObject valid{{QStringLiteral("netns"), TunnelNetworkRecord::thisNetworkNamespace()},
                            {QStringLiteral("device"), QStringLiteral("tovani-tun")},
                            {QStringLiteral("resolver"), QStringLiteral("1.1.1.1")},
                            {QStringLiteral("filter"), false}};
    const auto lines = [](const QStringList& lines) {
        return QJsonArray::fromStringList(lines);
    };
    struct Case {
        const char* what;
        QJsonObject fields;
        // A record that fails the check; else it is one a set-up writes, of a device not its own.
        bool refused = true;
    };
    const std::vector<Case> cases{
        {"a device holding lines of its own",
         {{QStringLiteral("device"), injected},
          {QStringLiteral("added4"), lines({undoRoute(injected)})}}},
        {"a device ending in a newline",
         {{QStringLiteral("device"), QStringLiteral("tovani-tun\n")},
          {QStringLiteral("added4"), lines({undoRoute(QStringLiteral("tovani-tun\n"))})}}},
        {"a device with a carriage return",
         {{QStringLiteral("device"), QStringLiteral("tovani-tun\rrule del priority 1000")},
          {QStringLiteral("added4"),
           lines({undoRoute(QStringLiteral("tovani-tun\rrule del priority 1000"))})}}},
        {"a device with spaces and more words",
         {{QStringLiteral("device"), QStringLiteral("lo table main")},
          {QStringLiteral("added4"), lines({undoRoute(QStringLiteral("lo table main"))})}}},
        {"a device name too long for the kernel",
         {{QStringLiteral("device"), QStringLiteral("tovani-tun-0123456")},
          {QStringLiteral("added4"), lines({undoRoute(QStringLiteral("tovani-tun-0123456"))})}}},
        {"a device of another kind", {{QStringLiteral("device"), 7}}},
        {"a resolver that is no address",
         {{QStringLiteral("resolver"), QStringLiteral("one.one.one.one")},
          {QStringLiteral("added4"), lines({undoRoute(QStringLiteral("tovani-tun"))})}}},
        {"a resolver holding a line of its own",
         {{QStringLiteral("resolver"),
           QStringLiteral("1.1.1.1 table main\nrule del priority 1000")},
          {QStringLiteral("added4"),
           lines({QStringLiteral("rule del priority 5209 to 1.1.1.1 table main\nrule del priority "
                                 "1000 table 29806 protocol 116")})}}},
        {"a line no set-up writes",
         {{QStringLiteral("added4"), lines({QStringLiteral("rule del priority 1000")})}}},
        {"a direct rule's line without the tunnel's protocol",
         {{QStringLiteral("added4"),
           lines({QStringLiteral("rule del priority 5210 to 10.0.0.0/8 table main")})}}},
        {"an IPv6 line no set-up writes",
         {{QStringLiteral("added6"), lines({QStringLiteral("rule del priority 1000")})}}},
        {"lines without a device",
         {{QStringLiteral("device"), QString()},
          {QStringLiteral("added4"), lines({undoRoute({})})}}},
        {"a kill-switch file that is no configuration's",
         {{QStringLiteral("keepFilter"), QStringLiteral("/etc/../etc/shadow")}}},
        {"a device that is not this user's TUN",
         {{QStringLiteral("device"), QStringLiteral("other-tun")},
          {QStringLiteral("added4"), lines({undoRoute(QStringLiteral("other-tun"))})}},
         false},
    };
    // A filter an ended set-up left: a record is read only while something is in place.
    const auto leaveFilter = [] {
        return QProcess::execute(NetworkNamespace::nft(),
                                 {QStringLiteral("add"), QStringLiteral("table"),
                                  QStringLiteral("inet"), QStringLiteral("tovani")}) == 0;
    };
    ASSERT_TRUE(leaveFilter());
    const auto left = NetworkNamespace::state();
    qInstallMessageHandler(LogCapture::handler);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        auto planted = valid;
        for (auto field = entry.fields.begin(); field != entry.fields.end(); ++field) {
            planted.insert(field.key(), field.value());
        }
        const auto reported = entry.refused ? record : QStringLiteral("other-tun is no TUN device");
        // What stays: everything, or, of a valid record, all but the filter it lifts.
        const auto after = entry.refused ? left : before;

        ASSERT_TRUE(leaveFilter());
        writeJson(record, planted);
        LogCapture::clear();
        EXPECT_TRUE(TunnelNetwork::removeLeftovers(files, ::getuid()));
        EXPECT_TRUE(LogCapture::lines().join(u'\n').contains(reported))
            << LogCapture::lines().join(u'\n').toStdString();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), after.toStdString());
        EXPECT_EQ(QFile::exists(record), entry.refused) << "only a valid record goes";

        ASSERT_TRUE(leaveFilter());
        writeJson(record, planted);
        {
            TunnelNetwork network(files, ::getuid());
            const auto problem = network.setUp(settings());
            if (entry.refused) {
                ASSERT_TRUE(problem);
                EXPECT_TRUE(problem->contains(record)) << problem->toStdString();
                EXPECT_TRUE(QFile::exists(record));
            } else {
                EXPECT_FALSE(problem) << problem->toStdString();
            }
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), after.toStdString());
        QFile::remove(record);
    }
    qInstallMessageHandler(nullptr);
}

// The one runner of ip and nft scripts refuses a line that could start another
// command, and runs nothing of its script.
TEST(TunnelNetworkTest, AScriptLineWithAControlCharacterRunsNothing) {
    QTemporaryDir folder;
    const auto output = folder.filePath(QStringLiteral("ran"));
    const QStringList program{QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), output};
    const auto script = [&](const QString& line) {
        QFile::remove(output);
        return tovani::provider::NetworkCommand::script(QStringLiteral("/bin/sh"), program,
                                                        {QStringLiteral("link show"), line});
    };
    // Positive control: a plain script runs, each line as written.
    ASSERT_TRUE(script(QStringLiteral("rule show")).ok);
    QFile ran(output);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    EXPECT_EQ(ran.readAll(), QByteArray("link show\nrule show\n"));

    for (const char16_t character : {u'\n', u'\r', u'\t', char16_t(0), char16_t(0x7f),
                                     char16_t(0x85), char16_t(0x2028), char16_t(0x2029)}) {
        const auto line = QStringLiteral("rule show") + QChar(character) +
                          QStringLiteral("rule del priority 1000");
        SCOPED_TRACE(QString::number(line.at(9).unicode(), 16).toStdString());
        const auto refused = script(line);
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.problem.contains(QStringLiteral("control character")))
            << refused.problem.toStdString();
        EXPECT_FALSE(QFile::exists(output)) << "nothing ran";
    }
}

// The owner folder is the machine's, but a record is its network namespace's:
// a clean-up in another namespace leaves it, and what it names, alone.
TEST(TunnelNetworkTest, ACleanUpInAnotherNetworkNamespaceLeavesTheRecordAlone) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir data;
    const auto owner = machineWideFolder(machine);
    const auto files = machineWideIn(owner, runtime);
    const auto record = files.record(::getuid());
    // A tunnel ended unexpectedly under the kill switch, which was then turned off.
    QFile marker(files.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    TunnelNetwork network(files, ::getuid());
    ASSERT_FALSE(network.setUp(settings()));
    network.tearDown(TunnelNetwork::Ending::unexpected);
    QFile::remove(files.keepFilter);
    ASSERT_TRUE(filterInstalled());
    const auto left = NetworkNamespace::state();

    const QStringList cleanUp{kProvider,
                              QStringLiteral("--clean-up"),
                              QStringLiteral("--socket"),
                              runtime.filePath(QStringLiteral("configuration.sock")),
                              QStringLiteral("--state-folder"),
                              data.path()};
    const auto elsewhere = runWithOwnerFolder(
        QStringList{QStringLiteral("unshare"), QStringLiteral("-n")} + cleanUp, owner);
    EXPECT_TRUE(elsewhere.contains(QStringLiteral("another network namespace")))
        << elsewhere.toStdString();
    EXPECT_TRUE(QFile::exists(record));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), left.toStdString());

    // Here, the same clean-up removes it.
    runWithOwnerFolder(cleanUp, owner);
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// The kill switch an ended member's tunnel kept holds every other user's
// traffic; the refusal names that member and the administrator's command,
// which lifts it. Another member cannot.
TEST(TunnelNetworkTest, AnAdministratorLiftsTheKillSwitchOfAnEndedMembersTunnel) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir memberRuntime;
    const auto owner = machineWideFolder(machine);
    const uid_t member = NetworkNamespace::otherUser;
    const auto memberFiles = machineWideIn(owner, memberRuntime);
    ASSERT_TRUE(publicDatagramLeaves());

    QFile marker(memberFiles.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    {
        TunnelNetwork network(memberFiles, member);
        ASSERT_FALSE(network.setUp(settings()));
        network.tearDown(TunnelNetwork::Ending::unexpected);
    }
    const auto record = QFile::encodeName(memberFiles.record(member));
    // The member claims a living process as the owner: only the lock says who lives.
    QFile claimed(QFile::decodeName(record));
    ASSERT_TRUE(claimed.open(QIODevice::ReadOnly));
    auto content = QJsonDocument::fromJson(claimed.readAll()).object();
    claimed.close();
    const auto living = ProcessIdentity::current();
    content.insert(QStringLiteral("owner"),
                   QJsonObject{{QStringLiteral("pid"), living.pid},
                               {QStringLiteral("start"), QString::number(living.startTime)}});
    writeJson(QFile::decodeName(record), content);
    ASSERT_EQ(::chown(record.constData(), member, member), 0);
    // Positive control: the kept filter holds the others' traffic.
    ASSERT_TRUE(filterInstalled());
    EXPECT_FALSE(publicDatagramLeaves());

    const auto refused = TunnelNetwork(machineWideIn(owner, runtime), ::getuid()).setUp(settings());
    ASSERT_TRUE(refused);
    for (const auto& named : {QStringLiteral("user %1").arg(member),
                              QStringLiteral("sudo %1 --clean-up --all-users")
                                  .arg(QStringLiteral(TOVANI_PRIVILEGED_PROVIDER))}) {
        EXPECT_TRUE(refused->contains(named)) << refused->toStdString();
    }
    const QStringList lift{kProvider, QStringLiteral("--clean-up"), QStringLiteral("--all-users")};
    const auto byMember = runWithOwnerFolder(lift, owner, member);
    EXPECT_TRUE(byMember.contains(QStringLiteral("only root"))) << byMember.toStdString();
    EXPECT_TRUE(filterInstalled());

    const auto byRoot = runWithOwnerFolder(lift, owner);
    EXPECT_TRUE(byRoot.contains(QStringLiteral("tunnel of user %1 left, its filter (the kill "
                                               "switch) included")
                                    .arg(member)))
        << byRoot.toStdString();
    EXPECT_FALSE(filterInstalled());
    EXPECT_TRUE(publicDatagramLeaves());
    EXPECT_FALSE(QFile::exists(QFile::decodeName(record)));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    TunnelNetwork freed(machineWideIn(owner, runtime), ::getuid());
    EXPECT_FALSE(freed.setUp(settings()));
    freed.tearDown();
    QFile::remove(memberFiles.keepFilter);
}

// While an ended set-up is in place, a member's file claims it for that
// member only under the record's own name: a name with leading zeros stands
// for nobody, this user included.
TEST(TunnelNetworkTest, OnlyARecordsOwnNameSpeaksForItsUser) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const uid_t member = NetworkNamespace::otherUser;
    const QJsonObject claim{{QStringLiteral("netns"), TunnelNetworkRecord::thisNetworkNamespace()},
                            {QStringLiteral("filter"), true}};
    struct Case {
        QString name;
        bool namesMember;
    };
    const std::vector<Case> cases{
        {QStringLiteral("tunnel-network-%1.json").arg(member), true},
        {QStringLiteral("tunnel-network-0%1.json").arg(member), false},
        {QStringLiteral("tunnel-network-00%1.json").arg(::getuid()), false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name.toStdString());
        QTemporaryDir machine;
        QTemporaryDir runtime;
        const auto owner = machineWideFolder(machine);
        const auto planted = QDir(owner).filePath(entry.name);
        writeJson(planted, claim);
        ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), member, member), 0);
        ASSERT_EQ(QProcess::execute(NetworkNamespace::nft(),
                                    {QStringLiteral("add"), QStringLiteral("table"),
                                     QStringLiteral("inet"), QStringLiteral("tovani")}),
                  0);
        const auto refused =
            TunnelNetwork(machineWideIn(owner, runtime), ::getuid()).setUp(settings());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->contains(QStringLiteral("user %1").arg(member)), entry.namesMember)
            << refused->toStdString();
        EXPECT_TRUE(filterInstalled()) << "no name of another file makes it this user's";
        ASSERT_EQ(QProcess::execute(NetworkNamespace::nft(),
                                    {QStringLiteral("delete"), QStringLiteral("table"),
                                     QStringLiteral("inet"), QStringLiteral("tovani")}),
                  0);
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}

// A held lock is refused with the process that holds it only when that
// process is seen holding it; else with how to find it.
TEST(TunnelNetworkTest, ARefusalNamesWhoHoldsTheLockOnlyWhenItIsSeenHoldingIt) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto owner = machineWideFolder(machine);
    const uid_t member = NetworkNamespace::otherUser;
    const auto files = machineWideIn(owner, runtime);
    ASSERT_EQ(::chown(QFile::encodeName(owner).constData(), 0, member), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(machine.path()).constData(), 0711), 0);
    const auto fuser = QStringLiteral("sudo fuser -v %1").arg(owner);

    struct Case {
        const char* what;
        QStringList flock;
        // flock itself holds the lock; else a child of its, once flock ended.
        bool takerHolds;
    };
    const std::vector<Case> cases{
        {"the process that took it",
         {QStringLiteral("-n"), QStringLiteral("-o"), owner, QStringLiteral("sh"),
          QStringLiteral("-c"), QStringLiteral("echo $$; exec sleep 60")},
         true},
        {"a child of the process that took it and ended",
         {QStringLiteral("-n"), owner, QStringLiteral("sh"), QStringLiteral("-c"),
          QStringLiteral("sleep 60 & echo $!")},
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        QProcess holder;
        holder.setChildProcessModifier([id = member] {
            if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
                ::_exit(126);
            }
        });
        holder.start(QStringLiteral("flock"), entry.flock);
        while (!holder.canReadLine() && holder.waitForReadyRead(5000)) {
        }
        const auto command = holder.readLine().trimmed().toInt();
        ASSERT_GT(command, 0);
        if (!entry.takerHolds) {
            ASSERT_TRUE(holder.waitForFinished());
        }
        const auto held = TunnelNetwork(files, ::getuid()).setUp(settings());
        ASSERT_TRUE(held);
        const auto kill = QStringLiteral("sudo kill %1").arg(holder.processId());
        EXPECT_EQ(held->contains(kill), entry.takerHolds) << held->toStdString();
        EXPECT_EQ(held->contains(QStringLiteral("of user %1").arg(member)), entry.takerHolds)
            << held->toStdString();
        EXPECT_EQ(held->contains(fuser), !entry.takerHolds) << held->toStdString();
        ::kill(command, SIGKILL);
        holder.kill();
        holder.waitForFinished();
    }
}

namespace {

// Runs the shell `script` as the namespace's other user, "$0" being `path`; its exit code.
int asMember(const QString& script, const QString& path) {
    return QProcess::execute(QStringLiteral("setpriv"),
                             {QStringLiteral("--reuid=%1").arg(NetworkNamespace::otherUser),
                              QStringLiteral("--regid=%1").arg(NetworkNamespace::otherUser),
                              QStringLiteral("--clear-groups"), QStringLiteral("sh"),
                              QStringLiteral("-c"), script, path});
}

// A machine-wide folder the namespace's other user may add files to.
QString sharedFolder(const QTemporaryDir& machine) {
    const auto owner = machineWideFolder(machine);
    EXPECT_EQ(::chown(QFile::encodeName(owner).constData(), 0, NetworkNamespace::otherUser), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(machine.path()).constData(), 0711), 0);
    return owner;
}

struct Planted {
    const char* what;
    const char* script;
};

// What a member can make under a record's name.
const std::vector<Planted> kJunk{
    {"an empty object", "echo '{}' > \"$0\""},
    {"text", "echo text > \"$0\""},
    {"an empty file", ": > \"$0\""},
    {"a file longer than any record", "head -c 70000 /dev/zero | tr '\\0' ' ' > \"$0\""},
    {"a symbolic link", "ln -s /etc/passwd \"$0\""},
    {"a folder", "mkdir \"$0\" && echo '{}' > \"$0/inside\""},
    {"a FIFO", "mkfifo \"$0\""},
};

} // namespace

// While a tunnel runs, another member makes a file under its own record's
// name: the tunnel's requested end still undoes all it set up and frees the lock.
TEST(TunnelNetworkTest, ATunnelsEndUndoesItsSetUpWhateverTheFolderHolds) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto files = machineWideIn(sharedFolder(machine), runtime);
    const auto planted = files.record(NetworkNamespace::otherUser);
    const auto tunnelRule = QStringLiteral("%1:").arg(TunnelNetwork::tunnelRulePriority);
    for (const auto& entry : kJunk) {
        SCOPED_TRACE(entry.what);
        TunnelNetwork network(files, ::getuid());
        ASSERT_FALSE(network.setUp(settings()));
        // Positive control: what the set-up tags is seen.
        ASSERT_TRUE(filterInstalled());
        ASSERT_TRUE(rules().contains(tunnelRule));
        ASSERT_EQ(asMember(QString::fromLatin1(entry.script), planted), 0);

        network.tearDown(TunnelNetwork::Ending::requested);
        EXPECT_FALSE(filterInstalled());
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        TunnelNetwork next(files, ::getuid());
        EXPECT_FALSE(next.setUp(settings())) << "the lock is free and nothing blocks";
        next.tearDown();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        ASSERT_EQ(asMember(QStringLiteral("rm -rf \"$0\""), planted), 0);
    }
}

// Nothing a member makes in the folder blocks another user's set-up; the
// administrator's clean-up removes all of it that is no valid record, saying
// so, and leaves a record of another network namespace.
TEST(TunnelNetworkTest, NoFileAMemberMakesBlocksAnotherUsersSetUp) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    const auto owner = sharedFolder(machine);
    const auto files = machineWideIn(owner, runtime);
    const uid_t member = NetworkNamespace::otherUser;
    const QStringList lift{kProvider, QStringLiteral("--clean-up"), QStringLiteral("--all-users")};
    const auto setsUp = [&](uid_t user) {
        TunnelNetwork network(files, user);
        const auto problem = network.setUp(settings());
        EXPECT_FALSE(problem) << "user " << user << ": "
                              << problem.value_or(QString()).toStdString();
        network.tearDown();
        return !problem;
    };

    struct Case {
        const char* what;
        QString script;
        QString name;
        // Left alone: a record of another network namespace.
        bool stays = false;
    };
    std::vector<Case> cases;
    for (const auto& junk : kJunk) {
        for (const uid_t user : {uid_t(0), member}) {
            cases.push_back({junk.what, QString::fromLatin1(junk.script),
                             QStringLiteral("tunnel-network-%1.json").arg(user)});
        }
    }
    cases.push_back({"a staged record", QStringLiteral("echo '{}' > \"$0\""),
                     QStringLiteral(".tunnel-network-%1.json.0123").arg(member)});
    cases.push_back({"a record of another network namespace",
                     QStringLiteral("printf '{\"netns\":\"1:1\",\"filter\":true}' > \"$0\""),
                     QStringLiteral("tunnel-network-%1.json").arg(member), true});
    for (const auto& entry : cases) {
        SCOPED_TRACE(QStringLiteral("%1 as %2")
                         .arg(QString::fromLatin1(entry.what), entry.name)
                         .toStdString());
        const auto path = QDir(owner).filePath(entry.name);
        ASSERT_EQ(asMember(entry.script, path), 0);
        for (const uid_t user : {uid_t(0), member}) {
            if (path != files.record(user)) {
                EXPECT_TRUE(setsUp(user));
                EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
            }
        }

        const auto lifted = runWithOwnerFolder(lift, owner);
        const QFileInfo left(path);
        EXPECT_EQ(left.exists() || left.isSymLink(), entry.stays);
        EXPECT_TRUE(lifted.contains(entry.stays ? QStringLiteral("left %1 alone").arg(path)
                                                : QStringLiteral("removed %1").arg(path)))
            << lifted.toStdString();
        EXPECT_FALSE(lifted.contains(QStringLiteral("user %1 made").arg(member)) &&
                     path == files.record(member))
            << "a member's own file is not another's: " << lifted.toStdString();
        // A user's own record of another namespace is that user's to remove there.
        for (const uid_t user : {uid_t(0), member}) {
            if (!entry.stays || path != files.record(user)) {
                EXPECT_TRUE(setsUp(user));
            }
        }
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
        ASSERT_EQ(asMember(QStringLiteral("rm -rf \"$0\""), path), 0);
    }
}

// A configuration whose name a record would not accept starts nothing: its
// kill-switch file could not be read back, so its set-up could not be undone.
TEST(TunnelNetworkTest, AConfigurationNameNoRecordAcceptsIsRefusedBeforeAnySetUp) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    QTemporaryDir machine;
    QTemporaryDir runtime;
    QTemporaryDir data;
    const auto owner = machineWideFolder(machine);
    // The names the app gives its configurations are accepted.
    for (const auto& name : {QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"),
                             QStringLiteral("configuration")}) {
        EXPECT_TRUE(TunnelNetworkRecord::isKeepFilter(
            TunnelNetwork::Files::in(runtime.path(), name).keepFilter))
            << name.toStdString();
    }
    for (const auto& name : {QStringLiteral("my vpn"), QStringLiteral("a+b"), QStringLiteral("-x"),
                             QStringLiteral("ünï")}) {
        SCOPED_TRACE(name.toStdString());
        const auto socket = runtime.filePath(name + QStringLiteral(".sock"));
        const auto output = runWithOwnerFolder({kProvider, QStringLiteral("--socket"), socket,
                                                QStringLiteral("--state-folder"), data.path()},
                                               owner);
        EXPECT_TRUE(output.contains(QStringLiteral("the configuration name \"%1\"").arg(name)))
            << output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(socket));
        EXPECT_TRUE(QDir(owner).isEmpty());
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }
}
