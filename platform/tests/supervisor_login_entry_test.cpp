/*
 * Checks when saving an always-on configuration through LinuxVpnSystem leaves a supervisor desktop
 * entry in the autostart folder, and when it takes one away. Each test calls the fixture's save(),
 * which sets TOVANI_ENGINE, builds a LinuxVpnSystem over the test's own folders and saves one
 * manager; the test then reads the entry file back from disk. The folders last for the whole test,
 * so each save meets the entry and configuration left by the one before, and the order of saves
 * matters.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>

#include "platform/desktop/xdg_autostart_login_item.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "testsupport/run_sync.h"

using namespace tovani::platform;
using tovani::testing::runSync;

namespace {

enum class Where { installed, buildFolder };

// The always-on login entry as the app writes it: real files in folders of
// the test's own, a stand-in supervisor program that ends at once, installed
// (outside the build folder) or in the build folder, as a trial runs it.
class SupervisorLoginEntryTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so the value read here is written back by the
    // destructor, over whatever save() put there.
    SupervisorLoginEntryTest() : savedEngine_(qgetenv("TOVANI_ENGINE")) {}
    ~SupervisorLoginEntryTest() override { qputenv("TOVANI_ENGINE", savedEngine_); }

    void SetUp() override {
        ASSERT_TRUE(home.isValid() && installed.isValid() && built.isValid());
        // QFile does not create folders, so bin must exist before supervisor() opens a file in it.
        ASSERT_TRUE(QDir().mkpath(installed.filePath(QStringLiteral("bin"))));
    }

    // The supervisor program, made on first use.
    QString supervisor(Where where) {
        const auto path = where == Where::installed
                              ? installed.filePath(QStringLiteral("bin/tovani-supervisor"))
                              : built.filePath(QStringLiteral("tovani-supervisor"));
        QFile program(path);
        // The file ends up without write permission, so opening it for writing again could fail;
        // later calls only return its path.
        if (!program.exists()) {
            EXPECT_TRUE(program.open(QIODevice::WriteOnly));
            program.write("#!/bin/sh\nexit 0\n");
            program.close();
            program.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        return path;
    }

    // Saves the one configuration, always on or not, with `engine` as
    // TOVANI_ENGINE (unset when empty).
    void save(Where where, const QByteArray& engine, bool alwaysOn = true) {
        if (engine.isEmpty()) {
            qunsetenv("TOVANI_ENGINE");
        } else {
            qputenv("TOVANI_ENGINE", engine);
        }
        LinuxVpnSystem::Options options;
        options.dataFolder = home.filePath(QStringLiteral("data"));
        options.runtimeFolder = home.filePath(QStringLiteral("run"));
        options.configFolder = home.filePath(QStringLiteral("config"));
        options.providerProgram = installed.filePath(QStringLiteral("bin/tovani-tunnel"));
        options.supervisorProgram = supervisor(where);
        // No object is carried over from an earlier save: the new system has to find the earlier
        // configuration by loading it.
        LinuxVpnSystem system(options);
        const auto loaded = runSync(system.loadAllFromPreferences());
        // An ASSERT here leaves save() only; the test that called it runs on to its own checks.
        ASSERT_TRUE(loaded && !loaded->error);
        // The first save makes a manager and later ones take the loaded one, so repeated saves
        // change one configuration instead of adding more.
        auto manager = loaded->managers.isEmpty() ? system.makeManager() : loaded->managers.first();
        manager->setProtocolConfiguration(TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setEnabled(true);
        manager->setOnDemandRules(alwaysOn ? QList{OnDemandRule::connectOnAnyInterface()}
                                           : QList<OnDemandRule>{});
        manager->setOnDemandEnabled(alwaysOn);
        const auto saved = runSync(manager->saveToPreferences());
        ASSERT_TRUE(saved && !*saved);
    }

    QString entryPath() const {
        // The second test registers an entry by hand with this config folder and name, so both
        // ways of writing meet in the same file.
        return home.filePath(QStringLiteral("config/autostart/tovani-supervisor.desktop"));
    }

    // The entry's Exec line, without "Exec=", or nothing.
    QString entryCommand() const {
        QFile entry(entryPath());
        if (!entry.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const auto& line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("Exec="))) {
                return line.mid(5);
            }
        }
        return {};
    }

    // The program the entry starts.
    std::string entryProgram() const {
        // Splitting at the quotes leaves an empty section 0 before the first one, so section 1 is
        // the program's path. Without an entry the result is an empty string.
        return entryCommand().section(QLatin1Char('"'), 1, 1).toStdString();
    }

    QTemporaryDir home;
    QTemporaryDir installed;
    // Placed beside the test program so that it lies inside the build folder; the other two
    // folders use the system's default temporary place.
    QTemporaryDir built{QCoreApplication::applicationDirPath() +
                        QStringLiteral("/supervisor-login-XXXXXX")};

private:
    QByteArray savedEngine_;
};

} // namespace

// A login has none of the run's environment: an entry for a simulated tunnel
// or a program in the build folder would fail at every login.
TEST_F(SupervisorLoginEntryTest, OnlyAnInstalledSupervisorWithARealEngineStartsAtLogin) {
    // An entry is expected only when both conditions hold, an installed supervisor and an engine
    // other than "simulate". An empty engine makes save() unset the variable.
    const struct {
        const char* name;
        Where where;
        QByteArray engine;
        bool entry;
    } cases[] = {
        {"installed, the default engine", Where::installed, {}, true},
        {"installed, an engine program", Where::installed, "/bin/true", true},
        {"installed, the simulated engine", Where::installed, "simulate", false},
        {"the build folder, the default engine", Where::buildFolder, {}, false},
        {"the build folder, the simulated engine", Where::buildFolder, "simulate", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Without this, a row that expects an entry could pass on the one an earlier row wrote.
        QFile::remove(entryPath());
        save(entry.where, entry.engine);
        EXPECT_EQ(QFile::exists(entryPath()), entry.entry);
        if (entry.entry) {
            // Only the start of the command is compared, so arguments after the data folder do not
            // matter here.
            EXPECT_TRUE(entryCommand().startsWith(
                QStringLiteral("\"%1\" \"--login\" \"--data-folder\" \"%2\"")
                    .arg(supervisor(entry.where), home.filePath(QStringLiteral("data")))))
                << entryCommand().toStdString();
        }
    }
}

// What a save may remove depends on the program the entry names: its own supervisor's entry goes,
// one for another program stays. The steps build on each other and cannot be reordered.
TEST_F(SupervisorLoginEntryTest, AnEntryThatCannotWorkGoesButAnotherCopysStays) {
    // What an earlier trial left: an entry for the build folder's supervisor.
    XdgAutostartLoginItem::Options left;
    // Registered directly, because save() writes no entry for a supervisor in the build folder.
    left.configFolder = home.filePath(QStringLiteral("config"));
    left.executable = supervisor(Where::buildFolder);
    left.entryName = QStringLiteral("tovani-supervisor");
    ASSERT_FALSE(XdgAutostartLoginItem(left).registerItem());
    ASSERT_TRUE(QFile::exists(entryPath()));
    save(Where::buildFolder, "simulate");
    EXPECT_FALSE(QFile::exists(entryPath())) << "the trial removes its own entry";

    save(Where::installed, {});
    // The next check means something only if the installed program's entry is really there first.
    ASSERT_EQ(entryProgram(), supervisor(Where::installed).toStdString());
    save(Where::buildFolder, "simulate");
    EXPECT_EQ(entryProgram(), supervisor(Where::installed).toStdString())
        << "a trial leaves the install's entry";
    save(Where::installed, "simulate");
    EXPECT_FALSE(QFile::exists(entryPath())) << "the install's own simulated run removes it";

    save(Where::installed, {});
    ASSERT_TRUE(QFile::exists(entryPath()));
    // The engine and the program are those of the save just before, so the missing rule alone must
    // remove the entry.
    save(Where::installed, {}, false);
    EXPECT_FALSE(QFile::exists(entryPath())) << "no login entry without the rule";
}
