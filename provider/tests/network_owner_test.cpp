#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/vpn_status.h"
#include "platform/netext/wire/clean_up_exit.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/wire/provider_frames.h"
#include "platform/os/unique_fd.h"
#include "provider/link_table.h"
#include "provider/tests/tunnel_network_support.h"
#include "provider/tunnel_filter.h"
#include "provider/tunnel_network.h"
#include "testsupport/builder_config.h"
#include "testsupport/network_namespace.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::provider::testing;
namespace frames = tovani::platform::provider_frames;
using tovani::platform::CleanUpExit;
using tovani::provider::TunnelFilter;
using tovani::provider::TunnelNetwork;
using tovani::testing::NetworkNamespace;
using tovani::testing::waitUntil;
using namespace std::chrono_literals;

// Several users of one machine: whose a set-up is, the kernel says. The
// member's side runs as a real user of the namespace (not root, so without
// CAP_FOWNER or CAP_DAC_OVERRIDE), holding only CAP_NET_ADMIN, as a member's
// provider does.
namespace {

const uid_t kMember = NetworkNamespace::otherUser;

// `command` run as the member, with network privilege and nothing else.
QStringList asMember(const QStringList& command) {
    return QStringList{QStringLiteral("setpriv"),
                       QStringLiteral("--reuid=%1").arg(kMember),
                       QStringLiteral("--regid=%1").arg(kMember),
                       QStringLiteral("--clear-groups"),
                       QStringLiteral("--inh-caps=+net_admin"),
                       QStringLiteral("--ambient-caps=+net_admin")} +
           command;
}

struct Run {
    int exitCode = -1;
    QString output;
};

// Runs `command`, the machine-wide folder being `owner`.
Run run(const QStringList& command, const QString& owner, const QByteArray& input = {}) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), owner);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// The machine-wide folder as installed, the member in its group, and a
// private runtime folder of the member's.
struct Machine {
    QTemporaryDir machine;
    QTemporaryDir home;
    QString owner;
    QString memberRuntime;
    QTemporaryDir rootRuntime;

    Machine() {
        owner = machineWideFolder(machine);
        EXPECT_EQ(::chown(QFile::encodeName(owner).constData(), 0, kMember), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(machine.path()).constData(), 0711), 0);
        memberRuntime = home.filePath(QStringLiteral("run"));
        EXPECT_TRUE(QDir().mkdir(memberRuntime));
        EXPECT_EQ(::chown(QFile::encodeName(memberRuntime).constData(), kMember, kMember), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(memberRuntime).constData(), 0700), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0711), 0);
    }

    TunnelNetwork::Files rootFiles() const { return machineWideIn(owner, rootRuntime); }

    TunnelNetwork::Files memberFiles() const {
        return TunnelNetwork::Files::machineWide(owner, memberRuntime,
                                                 QStringLiteral("configuration"));
    }

    // The provider's clean-up as the app or the supervisor runs it for the member.
    QStringList memberCleanUp() const {
        return asMember({kProvider, QStringLiteral("--clean-up"), QStringLiteral("--socket"),
                         QDir(memberRuntime).filePath(QStringLiteral("configuration.sock")),
                         QStringLiteral("--state-folder"), memberRuntime});
    }

    // One tunnel set-up, run by `command`'s user (or as `user`): its answer to `commands`.
    QStringList tunnel(const QStringList& prefix, const QList<QByteArray>& commands,
                       std::optional<uid_t> user = std::nullopt) const {
        auto command =
            prefix + QStringList{QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), owner, memberRuntime};
        if (user) {
            command.append(QString::number(*user));
        }
        QByteArray input;
        for (const auto& line : commands) {
            input += line + '\n';
        }
        return answers(run(command, owner, input).output);
    }

    // The answers among what a tunnel set-up printed.
    static QStringList answers(const QString& output) {
        QStringList lines;
        for (const auto& line : output.split(u'\n')) {
            if (line.startsWith(kAnswer)) {
                lines.append(line.mid(kAnswer.size()));
            }
        }
        return lines;
    }

    static inline const QString kAnswer = QStringLiteral("answer: ");
};

const QStringList kAllUsers{kProvider, QStringLiteral("--clean-up"), QStringLiteral("--all-users")};

// Leaves the kill switch of a tunnel of `files` and `user` that ended unexpectedly.
void leaveKillSwitch(const TunnelNetwork::Files& files, uid_t user) {
    QFile marker(files.keepFilter);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    TunnelNetwork network(files, user);
    ASSERT_FALSE(network.setUp(settings()));
    network.tearDown(TunnelNetwork::Ending::unexpected);
    ASSERT_TRUE(filterInstalled());
}

// The system's ip and nft seen through stand-ins, in a mount namespace of
// their own: a listing fails, is killed, or a tear-down's commands are killed
// once their flag is set. Everything else reaches the real programs.
class FaultyTools {
public:
    FaultyTools() {
        EXPECT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        for (const auto& [real, name] : {std::pair{QStringLiteral("/usr/bin/ip"), "ip"},
                                         {QStringLiteral("/usr/sbin/nft"), "nft"}}) {
            EXPECT_TRUE(QFile::copy(real, path(QStringLiteral("real-") + QLatin1String(name))));
        }
        // Listings: ip's "show", nft's "list"; a tear-down: ip -force, nft -f.
        write(QStringLiteral("ip"), R"(#!/bin/sh
case " $* " in *" show "*) [ -e FOLDER/fail-listing ] && exit 1 ;; esac
case " $* " in *" -force "*) [ -e FOLDER/kill-tear-down ] && kill -9 $$ ;; esac
exec FOLDER/real-ip "$@"
)");
        write(QStringLiteral("nft"), R"(#!/bin/sh
case " $* " in *" list "*) [ -e FOLDER/kill-listing ] && kill -9 $$ ;; esac
case " $* " in *" -f "*) [ -e FOLDER/kill-tear-down ] && kill -9 $$ ;; esac
exec FOLDER/real-nft "$@"
)");
    }

    void set(const char* flag, bool on = true) {
        const auto file = path(QLatin1String(flag));
        if (on) {
            QFile(file).open(QIODevice::WriteOnly);
        } else {
            QFile::remove(file);
        }
    }

    QStringList around(const QStringList& command) const {
        return QStringList{QStringLiteral("unshare"),
                           QStringLiteral("-m"),
                           QStringLiteral("sh"),
                           QStringLiteral("-c"),
                           QStringLiteral("mount --bind \"$0/ip\" /usr/bin/ip && "
                                          "mount --bind \"$0/nft\" /usr/sbin/nft && exec \"$@\""),
                           folder.path()} +
               command;
    }

private:
    QString path(const QString& name) const { return folder.filePath(name); }

    void write(const QString& name, const char* script) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(script).replace("FOLDER", folder.path().toUtf8()));
        file.close();
        EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadOther | QFileDevice::ExeOther));
    }

    QTemporaryDir folder;
};

// A tunnel set-up that runs on in a process of its own, one command at a time.
class TunnelProcess {
public:
    explicit TunnelProcess(const QStringList& command) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(command.first(), command.mid(1));
    }

    ~TunnelProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // The answer to `command`, or nothing.
    QString say(const QByteArray& command) {
        process_.write(command + '\n');
        while (process_.canReadLine() || process_.waitForReadyRead(30000)) {
            const auto answer = Machine::answers(QString::fromLocal8Bit(process_.readLine()));
            if (!answer.isEmpty()) {
                return answer.first().trimmed();
            }
        }
        return {};
    }

    // Ends it as a crash would.
    void kill() {
        process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
};

} // namespace

namespace {

// A TUN device `name` made for `user`, up.
bool tun(const char* name, uid_t user) {
    return ipAll({{QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
                   QLatin1String(name), QStringLiteral("mode"), QStringLiteral("tun"),
                   QStringLiteral("user"), QString::number(user)},
                  {QStringLiteral("link"), QStringLiteral("set"), QLatin1String(name),
                   QStringLiteral("up")}});
}

// The tunnel's filter, naming `user`.
bool filterOf(uid_t user) {
    return !TunnelFilter::install(QStringLiteral("tovani-tun"), TunnelNetwork::engineMark, user,
                                  QHostAddress(QStringLiteral("1.1.1.1")));
}

// What an ended set-up left, and whose the kernel says it is: refused to everyone else.
struct Leftover {
    const char* name;
    const char* what;
    std::function<bool(const Machine&)> leave;
    std::optional<uid_t> root;
    std::optional<uid_t> member;
};

void PrintTo(const Leftover& leftover, std::ostream* stream) {
    *stream << leftover.name;
}

const std::vector<Leftover> kLeftovers{
    {"MembersKeptFilter", "the filter a member's kill switch kept",
     [](const Machine& machine) {
         leaveKillSwitch(machine.memberFiles(), kMember);
         return true;
     },
     kMember, std::nullopt},
    {"MembersDevice", "a member's TUN device of the tunnel's name",
     [](const Machine&) { return tun("tovani-tun", kMember); }, kMember, std::nullopt},
    {"RouteIntoMembersDevice", "a route of the tunnel's into a member's TUN device of another name",
     [](const Machine&) {
         return tun("other-tun", kMember) &&
                ipAll({{QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
                        QStringLiteral("dev"), QStringLiteral("other-tun"), QStringLiteral("table"),
                        QStringLiteral("29806"), QStringLiteral("proto"), QStringLiteral("116")}});
     },
     kMember, std::nullopt},
    {"RulesAlone", "the tunnel's rules alone",
     [](const Machine&) {
         return ipAll({{QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                        QStringLiteral("5211"), QStringLiteral("not"), QStringLiteral("fwmark"),
                        QStringLiteral("0x746e"), QStringLiteral("table"), QStringLiteral("29806"),
                        QStringLiteral("protocol"), QStringLiteral("116")}});
     },
     std::nullopt, std::nullopt},
    {"FilterOfNobody", "a filter that names nobody",
     [](const Machine&) {
         return QProcess::execute(NetworkNamespace::nft(),
                                  {QStringLiteral("add"), QStringLiteral("table"),
                                   QStringLiteral("inet"), QStringLiteral("tovani")}) == 0;
     },
     std::nullopt, std::nullopt},
    {"MembersFilterAndRootsDevice", "a member's filter and root's device",
     [](const Machine&) { return filterOf(kMember) && tun("tovani-tun", 0); }, kMember, uid_t(0)},
};

// Each row in a namespace of its own: together they would take long enough on a loaded
// machine to reach the namespace's limit, which is there for hangs.
class NetworkOwnerTest : public ::testing::TestWithParam<Leftover> {};

} // namespace

// What is in place tells whose it is: the user the filter names, the user a
// TUN device of the set-up was made for. Another user's is refused naming that
// user; what names nobody (rules and routes alone, a filter without an owner)
// is lifted by whoever sets up; owners that disagree are refused to both.
TEST_P(NetworkOwnerTest, TheKernelSaysWhoseASetUpIs) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const auto& entry = GetParam();
    SCOPED_TRACE(entry.what);
    const Machine machine;
    ASSERT_TRUE(entry.leave(machine));
    const auto left = NetworkNamespace::state();
    for (const auto& [user, refusedFor, files] :
         {std::tuple{uid_t(0), entry.root, machine.rootFiles()},
          std::tuple{kMember, entry.member, machine.memberFiles()}}) {
        SCOPED_TRACE(user);
        TunnelNetwork network(files, user);
        const auto problem = network.setUp(settings());
        if (refusedFor) {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(
                problem->reason.contains(QStringLiteral("tunnel of user %1,").arg(*refusedFor)))
                << problem->reason.toStdString();
            EXPECT_TRUE(problem->reason.contains(QStringLiteral("--clean-up --all-users")))
                << problem->reason.toStdString();
            // A clean-up says whether anything of its user's stays: only when owners
            // disagree, and then no user's clean-up removes it.
            EXPECT_EQ(TunnelNetwork::removeLeftovers(files, user),
                      entry.root && entry.member ? TunnelNetwork::Leftovers::forAdministrator
                                                 : TunnelNetwork::Leftovers::nothing);
            EXPECT_EQ(NetworkNamespace::state().toStdString(), left.toStdString())
                << "neither the refused set-up nor its user's clean-up touched it";
        } else {
            ASSERT_FALSE(problem) << problem->reason.toStdString();
            EXPECT_FALSE(network.tearDown());
            EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
            break;
        }
    }
    EXPECT_TRUE(TunnelNetwork::removeEveryUsersLeftovers(machine.rootFiles()));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Leftovers, NetworkOwnerTest, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<Leftover>& info) {
                             return std::string(info.param.name);
                         });

// A provider a test starts as root on the host (the app's, the supervisor's, a
// clean-up) would share the machine's owner folder with its live tunnel: it
// would take that tunnel's lock, and as root's clean-up lift its set-up. The
// test program names a folder of the run's own instead, left missing, and the
// provider keeps to it.
TEST(NetworkOwnerTest, AProviderATestStartsOnTheHostKeepsAwayFromTheMachinesFolder) {
    if (!tovani::platform::processHasNetworkPrivilege() ||
        !tovani::platform::inInitialUserNamespace()) {
        GTEST_SKIP() << "without network privilege on the host a provider takes no machine-wide "
                        "folder";
    }
    const auto named = qEnvironmentVariable("TOVANI_NETWORK_OWNER_FOLDER");
    // Checked before the provider runs: it would clear the folder it takes.
    ASSERT_FALSE(named.isEmpty()) << "providers would take " TOVANI_NETWORK_OWNER_FOLDER;
    ASSERT_NE(QFileInfo(named).absoluteFilePath(),
              QFileInfo(QStringLiteral(TOVANI_NETWORK_OWNER_FOLDER)).absoluteFilePath());
    ASSERT_TRUE(named.startsWith(QDir::tempPath() + u'/')) << named.toStdString();
    ASSERT_FALSE(QFileInfo::exists(named));

    QProcess administrator;
    administrator.setProcessChannelMode(QProcess::MergedChannels);
    administrator.start(kAllUsers.first(), kAllUsers.mid(1));
    ASSERT_TRUE(administrator.waitForFinished(60000));
    const auto output = QString::fromLocal8Bit(administrator.readAll());
    EXPECT_NE(administrator.exitCode(), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("folder %1 is missing").arg(named)))
        << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(named));
}

// Another user's kept kill switch holds a member's traffic too. Nothing the
// member writes, runs or breaks lifts, replaces or hides it: the folder takes
// nothing of theirs, their clean-up and connect are refused naming that user,
// also when the kernel cannot be read. The administrator lifts it.
TEST(NetworkOwnerTest, AMemberCanNeitherLiftNorReplaceAnotherUsersKillSwitch) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;
    ASSERT_TRUE(publicDatagramLeaves());
    leaveKillSwitch(machine.rootFiles(), 0);
    // Positive control: the kept filter holds everyone's traffic.
    ASSERT_FALSE(publicDatagramLeaves());
    const auto kept = NetworkNamespace::state();

    const auto plant =
        run(asMember({QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("echo '{}' > \"$0/tunnel-network-%1.json\"").arg(kMember),
                      machine.owner}),
            machine.owner);
    EXPECT_NE(plant.exitCode, 0) << "a member adds nothing to the folder";
    EXPECT_TRUE(QDir(machine.owner).isEmpty());

    FaultyTools tools;
    // Positive control: the stand-ins fail as set, for the member too.
    tools.set("fail-listing");
    tools.set("kill-listing");
    EXPECT_NE(run(tools.around(asMember(
                      {QStringLiteral("ip"), QStringLiteral("rule"), QStringLiteral("show")})),
                  machine.owner)
                  .exitCode,
              0);
    EXPECT_NE(run(tools.around(asMember(
                      {QStringLiteral("nft"), QStringLiteral("list"), QStringLiteral("tables")})),
                  machine.owner)
                  .exitCode,
              0);
    struct Case {
        const char* what;
        const char* fault;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"the kernel read", nullptr, "tunnel of user 0,"},
        {"ip's listing fails", "fail-listing", "cannot be read"},
        {"nft's listing is killed", "kill-listing", "cannot be read"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        tools.set("fail-listing", false);
        tools.set("kill-listing", false);
        if (entry.fault) {
            tools.set(entry.fault);
        }
        const auto cleanUp = run(tools.around(machine.memberCleanUp()), machine.owner);
        EXPECT_TRUE(cleanUp.output.contains(QLatin1String(entry.refusal)))
            << cleanUp.output.toStdString();
        const auto connect = machine.tunnel(tools.around(asMember({})), {"set-up"});
        ASSERT_EQ(connect.size(), 1);
        EXPECT_TRUE(connect.first().startsWith(QStringLiteral("refused: ")) &&
                    connect.first().contains(QLatin1String(entry.refusal)))
            << connect.first().toStdString();
        EXPECT_FALSE(publicDatagramLeaves());
        EXPECT_EQ(NetworkNamespace::state().toStdString(), kept.toStdString());
    }

    const auto byMember = run(asMember(kAllUsers), machine.owner);
    EXPECT_TRUE(byMember.output.contains(QStringLiteral("only root")))
        << byMember.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), kept.toStdString());
    const auto byRoot = run(kAllUsers, machine.owner);
    EXPECT_EQ(byRoot.exitCode, 0) << byRoot.output.toStdString();
    EXPECT_TRUE(byRoot.output.contains(
        QStringLiteral("removed the network set-up an ended tunnel left, of user 0: the filter "
                       "of user 0")))
        << byRoot.output.toStdString();
    EXPECT_TRUE(publicDatagramLeaves());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// A member's tunnel whose tear-down commands are killed says it did not
// finish; what stayed is the member's in the kernel: it refuses another
// user's connect naming the member, and the member's clean-up lifts it.
TEST(NetworkOwnerTest, ATearDownThatFailsSaysSoAndWhatStaysIsItsUsers) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;
    FaultyTools tools;
    // The member's tunnel, made for the member's user: this machine's
    // /dev/net/tun may not open for a plain user.
    TunnelProcess member(tools.around({QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), machine.owner,
                                       machine.memberRuntime, QString::number(kMember)}));
    ASSERT_EQ(member.say("set-up").toStdString(), "ok");
    tools.set("kill-tear-down");
    const auto ended = member.say("end requested");
    EXPECT_TRUE(ended.startsWith(QStringLiteral("unfinished (reconnect): ")) &&
                ended.contains(QStringLiteral("the filter of user %1").arg(kMember)) &&
                ended.contains(QStringLiteral("the device tovani-tun of user %1").arg(kMember)))
        << ended.toStdString();
    EXPECT_TRUE(filterInstalled());
    EXPECT_TRUE(rules().contains(QStringLiteral("5211:")));

    const auto refused = TunnelNetwork(machine.rootFiles(), 0).setUp(settings());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->reason.contains(QStringLiteral("tunnel of user %1,").arg(kMember)))
        << refused->reason.toStdString();

    const auto cleanUp = run(machine.memberCleanUp(), machine.owner);
    EXPECT_EQ(cleanUp.exitCode, 0) << cleanUp.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString())
        << cleanUp.output.toStdString();
}

// A tunnel that crashed, its filter flushed with the firewall since, and the
// administrator naming the tunnel's routing protocol: its user's clean-up
// still finds every rule and route by number and lifts them with the device.
TEST(NetworkOwnerTest, ACrashedTunnelIsFoundByItsProtocolNumberWhateverItIsNamed) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;
    TunnelProcess crashing({QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), machine.owner,
                            machine.memberRuntime, QString::number(kMember)});
    ASSERT_EQ(crashing.say("set-up").toStdString(), "ok");
    crashing.kill();
    ASSERT_EQ(QProcess::execute(NetworkNamespace::nft(),
                                {QStringLiteral("flush"), QStringLiteral("ruleset")}),
              0);

    QTemporaryDir names;
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), QStringLiteral("/etc/iproute2/."), names.path()}),
        0);
    QDir(names.path()).mkdir(QStringLiteral("rt_protos.d"));
    QFile named(names.filePath(QStringLiteral("rt_protos.d/tovani.conf")));
    ASSERT_TRUE(named.open(QIODevice::WriteOnly));
    named.write("116 tovani\n");
    named.close();
    ASSERT_EQ(::chmod(QFile::encodeName(names.path()).constData(), 0755), 0);
    const auto withNames = [&](const QStringList& command) {
        return QStringList{QStringLiteral("unshare"),
                           QStringLiteral("-m"),
                           QStringLiteral("sh"),
                           QStringLiteral("-c"),
                           QStringLiteral("mount --bind \"$0\" /etc/iproute2 && exec \"$@\""),
                           names.path()} +
               command;
    };
    // Positive control: ip prints the name where the administrator gave one.
    const auto shown = run(withNames({NetworkNamespace::ip(), QStringLiteral("-j"),
                                      QStringLiteral("rule"), QStringLiteral("show")}),
                           machine.owner);
    ASSERT_TRUE(shown.output.contains(QStringLiteral("\"protocol\":\"tovani\"")))
        << shown.output.toStdString();

    const auto cleanUp = run(withNames(machine.memberCleanUp()), machine.owner);
    EXPECT_EQ(cleanUp.exitCode, 0);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString())
        << cleanUp.output.toStdString();
}

namespace {

// Makes `depth` folders, one in the other, below `parent`, each named "d".
bool makeDeep(const QString& parent, int depth) {
    tovani::platform::UniqueFd folder(
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth; ++level) {
        if (::mkdirat(folder.get(), "d", 0755) != 0 ||
            ::fchownat(folder.get(), "d", kMember, kMember, 0) != 0) {
            return false;
        }
        folder = tovani::platform::UniqueFd(
            ::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder.get() >= 0;
}

} // namespace

// Earlier versions let members write into the folder. Whatever they left
// there, under any name, however deep or odd, decides nothing: every user
// sets up, and the administrator's clean-up clears it, naming each entry, with
// a few descriptors.
TEST(NetworkOwnerTest, WhatEarlierVersionsLeftInTheFolderBlocksNobodyAndIsCleared) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;
    const QDir owner(machine.owner);
    enum class Kind { file, link, pipe, folder };
    struct Entry {
        QByteArray name;
        Kind kind;
        QByteArray content;
    };
    const std::vector<Entry> planted{
        {"tunnel-network-0.json", Kind::file, "{}"},
        {"tunnel-network-1000.json", Kind::file, "text"},
        {"tunnel-network-01000.json", Kind::link, "/etc/passwd"},
        {".tunnel-network-0.json.0123", Kind::file, {}},
        {"pipe", Kind::pipe, {}},
        {"not-utf8-\xff\xfe", Kind::file, "x"},
        {"deep", Kind::folder, {}},
    };
    const tovani::platform::UniqueFd folder(
        ::open(QFile::encodeName(owner.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& entry : planted) {
        const char* name = entry.name.constData();
        switch (entry.kind) {
        case Kind::file: {
            const tovani::platform::UniqueFd file(
                ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ASSERT_EQ(::write(file.get(), entry.content.constData(), size_t(entry.content.size())),
                      entry.content.size());
            break;
        }
        case Kind::link:
            ASSERT_EQ(::symlinkat(entry.content.constData(), folder.get(), name), 0);
            break;
        case Kind::pipe:
            ASSERT_EQ(::mkfifoat(folder.get(), name, 0644), 0);
            break;
        case Kind::folder:
            ASSERT_EQ(::mkdirat(folder.get(), name, 0755), 0);
            break;
        }
        ASSERT_EQ(::fchownat(folder.get(), name, kMember, kMember, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_TRUE(makeDeep(owner.filePath(QStringLiteral("deep")), 1100));

    for (const auto& [user, files] :
         {std::pair{uid_t(0), machine.rootFiles()}, std::pair{kMember, machine.memberFiles()}}) {
        SCOPED_TRACE(user);
        TunnelNetwork network(files, user);
        const auto problem = network.setUp(settings());
        ASSERT_FALSE(problem) << problem->reason.toStdString();
        EXPECT_FALSE(network.tearDown());
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }

    const auto cleared =
        run(QStringList{QStringLiteral("prlimit"), QStringLiteral("--nofile=32")} + kAllUsers,
            machine.owner);
    EXPECT_EQ(cleared.exitCode, 0) << cleared.output.toStdString();
    for (const auto& entry : planted) {
        EXPECT_TRUE(cleared.output.contains(
            QStringLiteral("removed %1/%2").arg(owner.path(), QFile::decodeName(entry.name))))
            << entry.name.toStdString() << ": " << cleared.output.toStdString();
    }
    EXPECT_TRUE(
        owner.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        << owner.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
               .join(u' ')
               .toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

namespace {

// A member takes the owner lock and hides it: the locked descriptor sits
// unread in a socket pair that a child of the member's keeps, and the process
// that took it ends. /proc/locks then names a dead pid, and no process lists
// the lock. The keeper's pid, or -1.
pid_t hideLockAsMember(const QString& owner) {
    const auto path = QFile::encodeName(owner);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t taker = ::fork();
    if (taker == 0) {
        // Only system calls until the exit: the test has other threads.
        int pair[2];
        if (::syscall(SYS_setresgid, kMember, kMember, kMember) != 0 ||
            ::syscall(SYS_setresuid, kMember, kMember, kMember) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ::_exit(1);
        }
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            ::close(report[0]);
            ::close(report[1]);
            for (;;) {
                ::pause();
            }
        }
        const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (keeper < 0 || folder < 0 || ::flock(folder, LOCK_EX | LOCK_NB) != 0) {
            ::_exit(1);
        }
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &folder, sizeof(int));
        if (::sendmsg(pair[0], &message, 0) != 1 ||
            ::write(report[1], &keeper, sizeof keeper) != sizeof keeper) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t keeper = -1;
    if (taker < 0 || ::read(report[0], &keeper, sizeof keeper) != sizeof keeper) {
        keeper = -1;
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(taker, &status, 0);
    return keeper;
}

// A process of the member's that asks the provider at `socket` to start with
// the builder's configuration, and stays connected. Its pid.
pid_t memberStarts(const QString& socket) {
    const auto options =
        QJsonDocument(
            QJsonObject{
                {QStringLiteral("type"), QStringLiteral("start")},
                {QStringLiteral("options"),
                 QJsonObject{{QStringLiteral("config"), tovani::testing::builderConfig()}}},
            })
            .toJson(QJsonDocument::Compact);
    QByteArray frame(4, '\0');
    qToBigEndian(quint32(options.size()), frame.data());
    frame += options;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = QFile::encodeName(socket);
    std::memcpy(address.sun_path, path.constData(),
                std::min(size_t(path.size()), sizeof address.sun_path - 1));
    const pid_t client = ::fork();
    if (client == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::syscall(SYS_setresgid, kMember, kMember, kMember) != 0 ||
            ::syscall(SYS_setresuid, kMember, kMember, kMember) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::write(fd, frame.constData(), size_t(frame.size())) != frame.size()) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    return client;
}

// Its state letter in /proc ('T' when stopped).
char processState(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const auto text = stat.readAll();
    const auto end = text.lastIndexOf(')');
    return end >= 0 && end + 2 < text.size() ? text.at(end + 2) : 0;
}

// How a member holds the owner lock.
enum class Hold { plainly, hidden };

struct LockUse {
    const char* name;
    const char* what;
    Hold hold;
};

void PrintTo(const LockUse& use, std::ostream* stream) {
    *stream << use.name;
}

const std::vector<LockUse> kLockUses{
    {"Flock", "a member holds the lock with flock", Hold::plainly},
    {"HiddenBehindSocketPair", "a member hides the locked descriptor in a socket pair",
     Hold::hidden},
};

class AdministratorTest : public ::testing::TestWithParam<LockUse> {};

} // namespace

// Root's clean-up takes the machine back within a bounded time however a
// member holds the owner lock: a lock no running provider holds guards
// nothing once it is done, and every ended set-up goes.
TEST_P(AdministratorTest, TakesTheMachineBackFromALockThatProtectsNoProvider) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const auto& use = GetParam();
    SCOPED_TRACE(use.what);
    const Machine machine;
    struct stat installed {};
    ASSERT_EQ(::stat(QFile::encodeName(machine.owner).constData(), &installed), 0);
    leaveKillSwitch(machine.memberFiles(), kMember);
    ASSERT_FALSE(publicDatagramLeaves()) << "positive control: the kept filter holds";
    // What an earlier version left in the folder.
    QFile record(QDir(machine.owner).filePath(QStringLiteral("tunnel-network-0.json")));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.close();
    QProcess holder;
    pid_t keeper = -1;
    if (use.hold == Hold::plainly) {
        holder.setChildProcessModifier([] {
            if (::setresgid(kMember, kMember, kMember) != 0 ||
                ::setresuid(kMember, kMember, kMember) != 0) {
                ::_exit(126);
            }
        });
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("-n"), machine.owner, QStringLiteral("sh"),
                      QStringLiteral("-c"), QStringLiteral("echo held; exec sleep 600")});
        ASSERT_TRUE(holder.waitForReadyRead(20000));
    } else {
        keeper = hideLockAsMember(machine.owner);
        ASSERT_GT(keeper, 0);
    }
    // Positive control: the lock is held; a member's clean-up says by whom, or that it ended.
    const auto refused = run(machine.memberCleanUp(), machine.owner);
    EXPECT_TRUE(refused.output.contains(QStringLiteral("holds the lock")))
        << refused.output.toStdString();
    EXPECT_TRUE(refused.output.contains(use.hold == Hold::plainly
                                            ? QStringLiteral("of user %1").arg(kMember)
                                            : QStringLiteral("has ended")))
        << refused.output.toStdString();

    const auto administrator = run(kAllUsers, machine.owner);
    EXPECT_EQ(administrator.exitCode, 0) << administrator.output.toStdString();
    for (const auto& said :
         {QStringLiteral("a fresh folder is in its place"),
          QStringLiteral("removed %1/tunnel-network-0.json").arg(machine.owner)}) {
        EXPECT_TRUE(administrator.output.contains(said))
            << said.toStdString() << ": " << administrator.output.toStdString();
    }
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    EXPECT_TRUE(publicDatagramLeaves());
    struct stat now {};
    ASSERT_EQ(::stat(QFile::encodeName(machine.owner).constData(), &now), 0);
    EXPECT_NE(now.st_ino, installed.st_ino);
    EXPECT_EQ(now.st_uid, installed.st_uid);
    EXPECT_EQ(now.st_gid, installed.st_gid);
    EXPECT_EQ(now.st_mode, installed.st_mode);
    EXPECT_EQ(QDir(machine.machine.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .join(u' ')
                  .toStdString(),
              "owner")
        << "the old folder is gone";
    // The machine is back: a tunnel sets up while the member still holds the old lock.
    TunnelNetwork network(machine.rootFiles(), 0);
    const auto problem = network.setUp(settings());
    EXPECT_FALSE(problem) << problem->reason.toStdString();
    EXPECT_FALSE(network.tearDown());
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    if (keeper > 0) {
        ::kill(keeper, SIGKILL);
    }
    holder.kill();
    holder.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(LockUses, AdministratorTest, ::testing::ValuesIn(kLockUses),
                         [](const ::testing::TestParamInfo<LockUse>& info) {
                             return std::string(info.param.name);
                         });

// A member's provider that holds the lock, even stopped before its engine
// attached (its device has no carrier), runs a tunnel: root's clean-up
// finishes, lifts nothing of it and names it with its pid; what ended beside
// it goes, and all of it once the provider is gone.
TEST(AdministratorTest, LiftsNothingOfAStoppedProvidersSetUpAndNamesIt) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;

    // The member's provider, its engine never attaching; this machine's
    // /dev/net/tun opens for root alone, so the provider may override file modes.
    QTemporaryDir engineFolder;
    ASSERT_EQ(::chmod(QFile::encodeName(engineFolder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(engineFolder.path()).constData(), kMember, kMember), 0);
    const auto engine = engineFolder.filePath(QStringLiteral("engine"));
    {
        QFile script(engine);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\ntouch FOLDER/engine-started\n"
                                "until [ -e FOLDER/attach ]; do sleep 0.05; done\n")
                         .replace("FOLDER", QFile::encodeName(engineFolder.path())));
        script.close();
        ASSERT_EQ(::chmod(QFile::encodeName(engine).constData(), 0755), 0);
    }
    const auto socket = QDir(machine.memberRuntime).filePath(QStringLiteral("configuration.sock"));
    QProcess provider;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), machine.owner);
    environment.insert(QStringLiteral("TOVANI_ENGINE"), engine);
    provider.setProcessEnvironment(environment);
    provider.setProcessChannelMode(QProcess::ForwardedChannels);
    const QStringList command{QStringLiteral("setpriv"),
                              QStringLiteral("--reuid=%1").arg(kMember),
                              QStringLiteral("--regid=%1").arg(kMember),
                              QStringLiteral("--clear-groups"),
                              QStringLiteral("--inh-caps=+net_admin,+dac_override"),
                              QStringLiteral("--ambient-caps=+net_admin,+dac_override"),
                              kProvider,
                              QStringLiteral("--socket"),
                              socket,
                              QStringLiteral("--state-folder"),
                              QDir(machine.memberRuntime).filePath(QStringLiteral("state"))};
    provider.start(command.first(), command.mid(1));
    ASSERT_TRUE(provider.waitForStarted());
    const auto pid = provider.processId();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }, 20s));
    const auto client = memberStarts(socket);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(engineFolder.filePath(QStringLiteral("engine-started"))); },
        20s))
        << "the member's set-up is in place and its engine runs";
    const auto device = tovani::provider::LinkTable::named(QStringLiteral("tovani-tun"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->owner, kMember);
    EXPECT_FALSE(device->attached) << "positive control: no carrier before the engine attaches";
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(pid) == 'T'; }, 20s));
    const auto live = NetworkNamespace::state();
    // Beside it, what an ended tunnel of root's left: its device and the route into it.
    ASSERT_TRUE(tun("stale-tun", 0));
    ASSERT_TRUE(
        ipAll({{QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("198.51.100.0/24"),
                QStringLiteral("dev"), QStringLiteral("stale-tun"), QStringLiteral("table"),
                QStringLiteral("29806"), QStringLiteral("proto"), QStringLiteral("116")}}));

    const auto administrator = run(kAllUsers, machine.owner);
    EXPECT_NE(administrator.exitCode, 0) << administrator.output.toStdString();
    EXPECT_GE(administrator.exitCode, 0) << "it finished";
    for (const auto& named :
         {QStringLiteral("user %1 (provider process %2)").arg(kMember).arg(pid),
          QStringLiteral("sudo kill %1").arg(pid),
          QStringLiteral("removed what ended tunnels left beside the live ones: the device "
                         "stale-tun of user 0")}) {
        EXPECT_TRUE(administrator.output.contains(named))
            << named.toStdString() << ": " << administrator.output.toStdString();
    }
    EXPECT_EQ(NetworkNamespace::state().toStdString(), live.toStdString());

    // Once it is killed, its set-up is an ended one, and goes.
    ::kill(pid_t(client), SIGKILL);
    ::waitpid(client, nullptr, 0);
    provider.kill();
    provider.waitForFinished();
    const auto after = run(kAllUsers, machine.owner);
    EXPECT_EQ(after.exitCode, 0) << after.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// A stop whose removal is killed while the kernel cannot be listed cannot tell
// what stays: that is left to its user's clean-up, which tries again until it
// can tell, and then removes all of it; no administrator is needed.
TEST(NetworkOwnerTest, AStopThatCannotTellWhatStaysLeavesItToItsUsersCleanUp) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const Machine machine;
    FaultyTools tools;
    TunnelProcess member(tools.around({QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), machine.owner,
                                       machine.memberRuntime, QString::number(kMember)}));
    ASSERT_EQ(member.say("set-up").toStdString(), "ok");
    tools.set("kill-tear-down");
    tools.set("fail-listing");
    const auto ended = member.say("end requested");
    EXPECT_TRUE(ended.startsWith(QStringLiteral("unfinished (reconnect): ")) &&
                ended.contains(QStringLiteral("cannot tell whether")))
        << ended.toStdString();
    ASSERT_TRUE(filterInstalled()) << "positive control: the removal did not run";

    const auto blind = run(tools.around(machine.memberCleanUp()), machine.owner);
    EXPECT_EQ(blind.exitCode, int(CleanUpExit::leftForUser)) << blind.output.toStdString();
    EXPECT_TRUE(filterInstalled());

    tools.set("fail-listing", false);
    tools.set("kill-tear-down", false);
    const auto cleanUp = run(tools.around(machine.memberCleanUp()), machine.owner);
    EXPECT_EQ(cleanUp.exitCode, int(CleanUpExit::nothingLeft)) << cleanUp.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString())
        << cleanUp.output.toStdString();
}

namespace {

// Root's clean-up of its configuration, as the app runs it.
QStringList rootCleanUp(const Machine& machine) {
    return {kProvider,
            QStringLiteral("--clean-up"),
            QStringLiteral("--socket"),
            QDir(machine.rootRuntime.path()).filePath(QStringLiteral("configuration.sock")),
            QStringLiteral("--state-folder"),
            machine.rootRuntime.path()};
}

using Tunnels = std::vector<std::unique_ptr<TunnelProcess>>;

// A tunnel of `user`'s in `runtime` that sets up; one that runs (`attached`,
// its device open as an engine holds it) is kept in `tunnels`, else it crashes.
bool tunnelOf(const Machine& machine, uid_t user, const QString& runtime, bool runs,
              Tunnels& tunnels) {
    auto tunnel = std::make_unique<TunnelProcess>(QStringList{
        QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), machine.owner, runtime, QString::number(user)});
    if (tunnel->say("set-up") != QStringLiteral("ok")) {
        return false;
    }
    if (!runs) {
        tunnel->kill();
        return true;
    }
    const bool attached = tunnel->say("attach") == QStringLiteral("attached");
    tunnels.push_back(std::move(tunnel));
    return attached && carrierSettled(QStringLiteral("tovani-tun"), true);
}

// What root's clean-up finds, and how it exits.
struct CleanUpFinding {
    const char* name;
    // Leaves what the row is about; the tunnels that run through the clean-up go in `tunnels`.
    std::function<bool(const Machine&, Tunnels& tunnels)> leave;
    // The listing's fault while the clean-up runs, if any.
    const char* fault;
    CleanUpExit exit;
    // The clean-up removes all that was left; else it changes nothing.
    bool lifts;
};

void PrintTo(const CleanUpFinding& finding, std::ostream* stream) {
    *stream << finding.name;
}

const std::vector<CleanUpFinding> kCleanUpFindings{
    {"AnotherUsersLiveTunnel",
     [](const Machine& machine, Tunnels& tunnels) {
         return tunnelOf(machine, kMember, machine.memberRuntime, true, tunnels);
     },
     nullptr, CleanUpExit::nothingLeft, false},
    {"ThisUsersTunnelOfAnotherRuntimeFolder",
     [](const Machine& machine, Tunnels& tunnels) {
         return tunnelOf(machine, 0, machine.home.filePath(QStringLiteral("elsewhere")), true,
                         tunnels);
     },
     nullptr, CleanUpExit::nothingLeft, false},
    {"OwnEndedSetUpTheKernelCannotList",
     [](const Machine& machine, Tunnels& tunnels) {
         return tunnelOf(machine, 0, machine.rootRuntime.path(), false, tunnels);
     },
     "fail-listing", CleanUpExit::leftForUser, false},
    {"OwnEndedSetUp",
     [](const Machine& machine, Tunnels& tunnels) {
         return tunnelOf(machine, 0, machine.rootRuntime.path(), false, tunnels);
     },
     nullptr, CleanUpExit::nothingLeft, true},
    // Owners that disagree are refused to both: only the administrator's clean-up lifts it.
    {"OwnEndedSetUpBesideAnotherUsers",
     [](const Machine& machine, Tunnels& tunnels) {
         return tunnelOf(machine, 0, machine.rootRuntime.path(), false, tunnels) &&
                tun("other-tun", kMember) &&
                ipAll({{QStringLiteral("route"), QStringLiteral("add"),
                        QStringLiteral("192.0.2.0/24"), QStringLiteral("dev"),
                        QStringLiteral("other-tun"), QStringLiteral("table"),
                        QStringLiteral("29806"), QStringLiteral("proto"), QStringLiteral("116")}});
     },
     nullptr, CleanUpExit::leftForAdministrator, false},
};

// Each row in a namespace of its own, as above.
class CleanUpExitTable : public ::testing::TestWithParam<CleanUpFinding> {};

} // namespace

// A clean-up's exit says whether anything of its user's ended set-up stays and
// who can remove it; another tunnel that holds the computer, of another user or
// of this user elsewhere, is nothing of this user's, and stays as it is.
TEST_P(CleanUpExitTable, ACleanUpExitsWithWhatOfItsUsersSetUpStays) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const auto before = NetworkNamespace::state();
    const auto& row = GetParam();
    const Machine machine;
    FaultyTools tools;
    Tunnels tunnels;
    ASSERT_TRUE(row.leave(machine, tunnels));
    const auto left = NetworkNamespace::state();
    ASSERT_NE(left.toStdString(), before.toStdString()) << "positive control";
    if (row.fault) {
        tools.set(row.fault);
    }

    const auto cleanUp = run(tools.around(rootCleanUp(machine)), machine.owner);
    EXPECT_EQ(cleanUp.exitCode, int(row.exit)) << cleanUp.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), (row.lifts ? before : left).toStdString())
        << cleanUp.output.toStdString();

    // The tunnels that ran end; the administrator's clean-up lifts whatever else stays.
    tunnels.clear();
    const auto byRoot = run(kAllUsers, machine.owner);
    EXPECT_EQ(byRoot.exitCode, 0) << byRoot.output.toStdString();
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Findings, CleanUpExitTable, ::testing::ValuesIn(kCleanUpFindings),
                         [](const ::testing::TestParamInfo<CleanUpFinding>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// Root's provider, the real program, asked to start a tunnel: its state frame
// once the tunnel is down, or nothing.
QJsonObject downStateOfAStart(const Machine& machine) {
    const auto path =
        QDir(machine.rootRuntime.path()).filePath(QStringLiteral("configuration.sock"));
    QProcess provider;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), machine.owner);
    // The start is refused before any engine runs.
    environment.insert(QStringLiteral("TOVANI_ENGINE"), QStringLiteral("/bin/false"));
    provider.setProcessEnvironment(environment);
    provider.setProcessChannelMode(QProcess::ForwardedChannels);
    provider.start(kProvider, {QStringLiteral("--socket"), path, QStringLiteral("--state-folder"),
                               machine.rootRuntime.filePath(QStringLiteral("state"))});
    auto* socket = new QLocalSocket;
    tovani::testing::waitUntil(
        [&] {
            socket->abort();
            socket->connectToServer(path);
            return socket->waitForConnected(200);
        },
        30s);
    tovani::platform::ProviderChannel channel(socket);
    QJsonObject down;
    QObject::connect(&channel, &tovani::platform::ProviderChannel::frameReceived, &channel,
                     [&down](const QJsonObject& frame) {
                         if (frame.value(frames::type) == frames::state &&
                             frame.value(frames::status).toInt() ==
                                 int(tovani::platform::VpnStatus::disconnected)) {
                             down = frame;
                         }
                     });
    channel.send({{frames::type, frames::start},
                  {frames::options,
                   QJsonObject{{QStringLiteral("config"), tovani::testing::builderConfig()}}}});
    tovani::testing::waitUntil([&] { return !down.isEmpty(); }, 30s);
    if (!provider.waitForFinished(30000)) {
        provider.kill();
        provider.waitForFinished();
    }
    return down;
}

} // namespace

// A start refused because another user's tunnel holds the computer's network
// set-up names that user in its down state, and whether that tunnel runs (or is
// being set up) or is an ended one's set-up; nothing of it changes.
TEST(NetworkOwnerTest, ARefusedStartSaysWhoseTunnelHoldsTheComputer) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    ASSERT_TRUE(makeUplink());
    const Machine machine;
    Tunnels tunnels;
    ASSERT_TRUE(tunnelOf(machine, kMember, machine.memberRuntime, true, tunnels));
    const struct {
        const char* what;
        std::function<void()> before;
        bool live;
    } rows[] = {
        {"a live tunnel of another user", [] {}, true},
        {"another user's ended set-up",
         [&tunnels] {
             tunnels.front()->kill();
             ASSERT_TRUE(carrierSettled(QStringLiteral("tovani-tun"), false));
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.before();
        const auto held = NetworkNamespace::state();
        const auto down = downStateOfAStart(machine);
        ASSERT_FALSE(down.isEmpty());
        EXPECT_TRUE(down.value(frames::reason)
                        .toString()
                        .contains(QStringLiteral("the network set-up for the tunnel failed")))
            << down.value(frames::reason).toString().toStdString();
        EXPECT_EQ(down.value(frames::refusedBy).toObject(),
                  (QJsonObject{{frames::user, double(kMember)}, {frames::live, row.live}}))
            << QJsonDocument(down).toJson().toStdString();
        EXPECT_FALSE(down.contains(frames::leftBehind));
        EXPECT_EQ(NetworkNamespace::state().toStdString(), held.toStdString());
    }
}
