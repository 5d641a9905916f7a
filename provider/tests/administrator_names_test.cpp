#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include "provider/kernel_set_up.h"
#include "provider/tests/tunnel_network_support.h"
#include "provider/tunnel_network.h"
#include "testsupport/network_namespace.h"

using namespace tovani::provider::testing;
using tovani::provider::KernelSetUp;
using tovani::provider::TunnelNetwork;
using tovani::testing::NetworkNamespace;

namespace {

// Names an administrator gave numbers, in the files iproute2 reads them from.
const struct {
    const char* file;
    const char* lines;
} kNames[] = {
    {"rt_protos", "200 116\n"},
    {"rt_tables", "100 29806\n101 main\n102 all\n"},
};

// Puts `kNames` over the system's files, in this test's own mount namespace.
bool nameNumbers(const QTemporaryDir& folder) {
    for (const auto& names : kNames) {
        const auto system = QStringLiteral("/etc/iproute2/%1").arg(QLatin1String(names.file));
        QFile original(system);
        QFile named(folder.filePath(QLatin1String(names.file)));
        if (!original.open(QIODevice::ReadOnly) || !named.open(QIODevice::WriteOnly) ||
            named.write(original.readAll() + names.lines) < 0) {
            ADD_FAILURE() << "cannot write the names of " << system.toStdString();
            return false;
        }
        named.close();
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("--bind"), named.fileName(), system}) != 0) {
            ADD_FAILURE() << "cannot mount the names over " << system.toStdString();
            return false;
        }
    }
    return true;
}

QString numbered(const QStringList& arguments) {
    return ip(QStringList{QStringLiteral("-N")} + arguments).output;
}

// Everything a tunnel may change, rules and routes also as the numbers the
// kernel keeps, every table asked for by its number: names would hide which
// table or protocol a line landed in.
QString state() {
    auto state = NetworkNamespace::state();
    for (const auto* family : {"-4", "-6"}) {
        state += numbered({QLatin1String(family), QStringLiteral("rule"), QStringLiteral("show")}) +
                 numbered({QLatin1String(family), QStringLiteral("route"), QStringLiteral("show"),
                           QStringLiteral("table"), QStringLiteral("0")});
    }
    return state;
}

// The reading finds the tunnel's set-up as it is in place.
void expectFound(const char* when) {
    SCOPED_TRACE(when);
    const auto read = KernelSetUp::now();
    ASSERT_TRUE(std::holds_alternative<KernelSetUp>(read)) << std::get<QString>(read).toStdString();
    const auto& kernel = std::get<KernelSetUp>(read);
    EXPECT_TRUE(kernel.tagged);
    EXPECT_TRUE(kernel.filter);
    EXPECT_TRUE(kernel.routed.contains(QStringLiteral("tovani-tun")));
    EXPECT_EQ(kernel.resolvers, QList{QHostAddress(QStringLiteral("1.1.1.1"))});
    ASSERT_EQ(kernel.devices.size(), 1);
    EXPECT_EQ(kernel.devices.first().owner, ::getuid());
}

} // namespace

// ip looks a table or protocol up by name before it reads a number, so an
// administrator who names protocol 200 "116", table 100 "29806", another
// table "main" and one "all" changes what plain numbers mean to it. The
// tunnel's lines still reach the kernel as its own numbers, and its reading
// finds them: a set-up and its end, and a crashed set-up and its user's
// clean-up, leave the namespace as it was.
TEST(AdministratorNamesTest, TheTunnelsNumbersStayItsOwnWhateverNamesTheAdministratorGave) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(makeUplink());
    QTemporaryDir names;
    ASSERT_TRUE(nameNumbers(names));
    // Positive control: plain ip takes the names.
    ASSERT_TRUE(ipAll({{QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                        QStringLiteral("6000"), QStringLiteral("table"), QStringLiteral("29806"),
                        QStringLiteral("protocol"), QStringLiteral("116")},
                       {QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                        QStringLiteral("6001"), QStringLiteral("table"), QStringLiteral("main")}}));
    const auto controls = numbered({QStringLiteral("rule"), QStringLiteral("show")});
    EXPECT_TRUE(controls.contains(QStringLiteral("6000:\tfrom all lookup 100 proto 200")))
        << controls.toStdString();
    EXPECT_TRUE(controls.contains(QStringLiteral("6001:\tfrom all lookup 101")))
        << controls.toStdString();
    EXPECT_FALSE(ip({QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"),
                     QStringLiteral("all")})
                     .output.contains(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(ipAll({{QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
                        QStringLiteral("6000")},
                       {QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
                        QStringLiteral("6001")}}));
    const auto before = state();

    QTemporaryDir folder;
    {
        TunnelNetwork network(filesIn(folder), ::getuid());
        const auto problem = network.setUp(settings());
        ASSERT_FALSE(problem) << problem->reason.toStdString();
        const auto rules =
            numbered({QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")});
        for (const auto* line : {"5208:\tfrom all fwmark 0x746e lookup 254 proto 116",
                                 "5209:\tfrom all to 1.1.1.1 lookup 29806 proto 116",
                                 "5210:\tfrom all to 10.0.0.0/8 lookup 254 proto 116",
                                 "5211:\tnot from all fwmark 0x746e lookup 29806 proto 116"}) {
            EXPECT_TRUE(rules.contains(QLatin1String(line))) << rules.toStdString();
        }
        for (const auto* other : {"lookup 100", "lookup 101", "proto 200"}) {
            EXPECT_FALSE(rules.contains(QLatin1String(other))) << rules.toStdString();
        }
        expectFound("set up");
        EXPECT_FALSE(network.tearDown());
        EXPECT_EQ(state().toStdString(), before.toStdString());
    }

    QTemporaryDir machine;
    const auto owner = machineWideFolder(machine);
    QTemporaryDir runtime;
    QProcess crashing;
    crashing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    crashing.start(QStringLiteral(TOVANI_TUNNEL_USER_PROGRAM), {owner, runtime.path()});
    crashing.write("set-up\n");
    while (!crashing.canReadLine() && crashing.waitForReadyRead(60000)) {
    }
    ASSERT_EQ(crashing.readLine().trimmed().toStdString(), "answer: ok");
    crashing.kill();
    crashing.waitForFinished();
    expectFound("crashed");

    QProcess cleanUp;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_NETWORK_OWNER_FOLDER"), owner);
    cleanUp.setProcessEnvironment(environment);
    cleanUp.setProcessChannelMode(QProcess::MergedChannels);
    cleanUp.start(kProvider, {QStringLiteral("--clean-up"), QStringLiteral("--socket"),
                              QDir(runtime.path()).filePath(QStringLiteral("configuration.sock")),
                              QStringLiteral("--state-folder"), runtime.path()});
    ASSERT_TRUE(cleanUp.waitForFinished(60000));
    EXPECT_EQ(cleanUp.exitCode(), 0) << cleanUp.readAll().toStdString();
    EXPECT_EQ(state().toStdString(), before.toStdString());
}
