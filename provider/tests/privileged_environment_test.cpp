#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include "testsupport/run_sync.h"

using tovani::testing::waitUntil;

namespace {

// Logging rules that show whether they were read: one turns a debug category of Qt's on (it
// names every plugin folder a QNetworkAccessManager searches), one silences the provider's
// own complaints.
const QByteArray kPlantedRules = "[Rules]\n"
                                 "qt.core.plugin.factoryloader.debug=true\n"
                                 "tovani.provider.critical=false\n";
const QString kComplaint = QStringLiteral("both --socket and --state-folder are needed");

struct Program {
    int exitCode = -1;
    QString output;
};

Program run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(20000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// A copy of the provider with the file capability, and a user's home, plugin folder and
// runtime folder, each with what a member of the group could plant there.
class PrivilegedEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        const QDir root(folder.path());
        for (const auto* path :
             {"home/.config/QtProject", "plugins/networkaccess", "run", "state", "bin"}) {
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(path)));
        }
        ASSERT_TRUE(QFile::setPermissions(runtimeFolder(), QFileDevice::ReadOwner |
                                                               QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner));
        QFile rules(root.filePath(QStringLiteral("home/.config/QtProject/qtlogging.ini")));
        ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
        rules.write(kPlantedRules);
        rules.close();
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(TOVANI_PLANTED_PLUGIN),
                        root.filePath(QStringLiteral("plugins/networkaccess/libplanted.so"))));
        ASSERT_TRUE(QFile::copy(QStringLiteral(TOVANI_TUNNEL_PROGRAM), provider()));
    }

    QString runtimeFolder() const { return folder.filePath(QStringLiteral("run")); }
    QString provider() const { return folder.filePath(QStringLiteral("bin/tovani-tunnel")); }

    // The caller's environment as a member would set it: the home, the plugin folder and an
    // engine of their own; no other setting of Qt's logging.
    QProcessEnvironment plantedEnvironment() const {
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto* name : {"QT_LOGGING_RULES", "QT_LOGGING_CONF", "QT_DEBUG_PLUGINS",
                                 "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            environment.remove(QString::fromLatin1(name));
        }
        environment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"),
                           folder.filePath(QStringLiteral("plugins")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        environment.insert(QStringLiteral("TOVANI_ENGINE"), QStringLiteral("true"));
        return environment;
    }

    // Runs the provider copy through `launcher` (which execs it, so the started process is
    // the provider) until it serves its socket (its engine and network access made), ends it
    // and gives what it printed.
    QString serve(const QStringList& launcher) const {
        const auto socket = QDir(runtimeFolder()).filePath(QStringLiteral("planted.sock"));
        QProcess process;
        process.setProcessEnvironment(plantedEnvironment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(launcher.first(),
                      launcher.mid(1) + QStringList{provider(), QStringLiteral("--socket"), socket,
                                                    QStringLiteral("--state-folder"),
                                                    folder.filePath(QStringLiteral("state"))});
        EXPECT_TRUE(process.waitForStarted());
        EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }))
            << "the provider serves its socket";
        process.kill();
        process.waitForFinished();
        QFile::remove(socket);
        return QString::fromLocal8Bit(process.readAll());
    }

    // Runs the provider copy through `launcher` without its arguments, so it complains and
    // ends; what it printed.
    QString complain(const QStringList& launcher) const {
        QProcess process;
        process.setProcessEnvironment(plantedEnvironment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(launcher.first(), launcher.mid(1) + QStringList{provider()});
        EXPECT_TRUE(process.waitForFinished(20000));
        return QString::fromLocal8Bit(process.readAll());
    }

    // The folder above the machine's owner folder, which a privileged copy would open: the tests
    // cover it with a file system of their own.
    static QString ownerFolderParent() {
        return QFileInfo(QStringLiteral(TOVANI_NETWORK_OWNER_FOLDER)).path();
    }
    static bool canCoverOwnerFolder() {
        return ownerFolderParent() != QStringLiteral("/") && QFileInfo(ownerFolderParent()).isDir();
    }

    QTemporaryDir folder;
};

} // namespace

// Started with the file capability (AT_SECURE), the provider reads no Qt setting and loads no
// plugin of the user's: the logging rules in the home and the plugin named by QT_PLUGIN_PATH
// stay unread. The capability is a namespace's own: a user namespace sets it on the copy, and
// a user of a namespace below it, who does not hold it, runs the copy; both have a network of
// their own. First, the same copy run as the provider runs without privilege shows that both
// planted files take effect.
TEST_F(PrivilegedEnvironment, APrivilegedRunIgnoresTheUsersQtSettingsAndPlugins) {
    const auto setcap = QStandardPaths::findExecutable(
        QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (setcap.isEmpty()) {
        GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    }
    if (!canCoverOwnerFolder()) {
        GTEST_SKIP() << "the folder above the owner folder cannot be covered";
    }
    const QStringList inNamespace{QStringLiteral("unshare"), QStringLiteral("-Urn")};
    // With the capability the copy takes the machine's owner folder, whatever the environment
    // names: a file system of the namespace's own covers it.
    const QStringList asUserBelow{
        QStringLiteral("unshare"),
        QStringLiteral("-Urnm"),
        QStringLiteral("sh"),
        QStringLiteral("-c"),
        QStringLiteral("mount -t tmpfs tovani-test \"$0\" && exec \"$@\""),
        ownerFolderParent(),
        QStringLiteral("unshare"),
        QStringLiteral("-U"),
        QStringLiteral("--map-user=1"),
        QStringLiteral("--map-group=1")};
    const auto nested =
        run(asUserBelow.first(), asUserBelow.mid(1) + QStringList{QStringLiteral("true")});
    if (nested.exitCode != 0) {
        GTEST_SKIP() << "no nested user namespaces with a mount namespace here: "
                     << nested.output.toStdString();
    }
    const auto granted = run(
        inNamespace.first(),
        inNamespace.mid(1) + QStringList{setcap, QStringLiteral("cap_net_admin=ep"), provider()});
    if (granted.exitCode != 0) {
        GTEST_SKIP() << "a namespace cannot set a file capability here: "
                     << granted.output.toStdString();
    }

    const auto plain = serve(inNamespace);
    EXPECT_TRUE(plain.contains(QStringLiteral("planted plugin loaded"))) << plain.toStdString();
    EXPECT_TRUE(plain.contains(QStringLiteral("qt.core.plugin.factoryloader")))
        << plain.toStdString();
    const auto plainComplaint = complain(inNamespace);
    EXPECT_FALSE(plainComplaint.contains(kComplaint)) << plainComplaint.toStdString();

    // Without a root-owned engine setting a privileged provider makes no engine, so nothing
    // here would look for a network-access plugin; the test below makes one, as root.
    const auto privileged = serve(asUserBelow);
    EXPECT_FALSE(privileged.contains(QStringLiteral("planted plugin loaded")))
        << privileged.toStdString();
    EXPECT_FALSE(privileged.contains(QStringLiteral("qt.core.plugin"))) << privileged.toStdString();
    const auto privilegedComplaint = complain(asUserBelow);
    EXPECT_TRUE(privilegedComplaint.contains(kComplaint))
        << "the user's rules do not silence the privileged provider\n"
        << privilegedComplaint.toStdString();
}

namespace {

// Run as root in a mount and network namespace of its own: a root-owned engine setting (naming
// a root-owned program) where the privileged provider reads it, root's logging rules that name
// every plugin folder Qt searches, and a copy of the provider with the file capability, run by
// an unprivileged user who plants a network-access plugin under QT_PLUGIN_PATH. The copy's own
// folder holds such a plugin too. Every file lives on file systems that only this namespace
// sees, and one covers the folder above the machine's owner folder, which the copy would open.
const char* const kPrivilegedRunWithEngine = R"script(set -e
provider=$1 plugin=$2 setting=$3 setcap=$4 owner_parent=$5
mount -t tmpfs -o mode=0755 tovani-test "$owner_parent"
etc=$(dirname "$(dirname "$setting")")
mount -t tmpfs -o mode=0755 tovani-test "$etc"
mkdir -m 0755 "$(dirname "$setting")"
echo /usr/bin/true > "$setting"
mount -t tmpfs -o mode=0755 tovani-test /etc/xdg
mkdir -m 0755 /etc/xdg/QtProject
printf '[Rules]\nqt.core.plugin.factoryloader.debug=true\n' > /etc/xdg/QtProject/qtlogging.ini
t=$etc/planted
mkdir -p "$t/bin/networkaccess" "$t/home" "$t/plugins/networkaccess" "$t/run" "$t/state"
cp "$provider" "$t/bin/tovani-tunnel"
"$setcap" cap_net_admin=ep "$t/bin/tovani-tunnel"
cp "$plugin" "$t/bin/networkaccess/libplanted.so"
cp "$plugin" "$t/plugins/networkaccess/libplanted.so"
chown -R 65534:65534 "$t/home" "$t/plugins" "$t/run" "$t/state"
chmod 0700 "$t/run"
setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$t/home" \
  QT_PLUGIN_PATH="$t/plugins" XDG_RUNTIME_DIR="$t/run" \
  "$t/bin/tovani-tunnel" --socket "$t/run/p.sock" --state-folder "$t/state" &
served=0
for i in $(seq 200); do [ -S "$t/run/p.sock" ] && served=1 && break; sleep 0.05; done
kill -KILL $! || true
wait $! || true
[ $served = 1 ] && echo "the provider served its socket"
)script";

} // namespace

// A privileged provider with an engine: Qt searches its own plugin folder for network-access
// plugins, and neither QT_PLUGIN_PATH nor the program's own folder.
TEST_F(PrivilegedEnvironment, WithAnEngineOnlyQtsOwnPluginFolderIsSearched) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a root-owned engine setting and a real file capability need root";
    }
    const auto setcap = QStandardPaths::findExecutable(
        QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (setcap.isEmpty()) {
        GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    }
    // The folder above the setting's own, which this test covers with a file system of its own.
    const auto settingParent =
        QFileInfo(QFileInfo(QStringLiteral(TOVANI_ENGINE_SETTING_FILE)).path()).path();
    if (!QFileInfo(settingParent).isDir() || !QFileInfo(QStringLiteral("/etc/xdg")).isDir() ||
        !canCoverOwnerFolder()) {
        GTEST_SKIP() << "the folders to cover with this test's own files are missing";
    }
    const auto done =
        run(QStringLiteral("unshare"),
            {QStringLiteral("-mn"), QStringLiteral("sh"), QStringLiteral("-c"),
             QString::fromLatin1(kPrivilegedRunWithEngine), QStringLiteral("sh"),
             QStringLiteral(TOVANI_TUNNEL_PROGRAM), QStringLiteral(TOVANI_PLANTED_PLUGIN),
             QStringLiteral(TOVANI_ENGINE_SETTING_FILE), setcap, ownerFolderParent()});
    ASSERT_TRUE(done.output.contains(QStringLiteral("the provider served its socket")))
        << done.output.toStdString();
    const auto searched = done.output.split(u'\n').filter(QStringLiteral("checking directory"));
    ASSERT_FALSE(searched.isEmpty()) << "root's rules show the folders searched\n"
                                     << done.output.toStdString();
    EXPECT_EQ(searched.filter(QStringLiteral("planted")), QStringList{})
        << done.output.toStdString();
    EXPECT_FALSE(done.output.contains(QStringLiteral("planted plugin loaded")))
        << done.output.toStdString();
}
