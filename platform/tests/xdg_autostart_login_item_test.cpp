/*
 * Checks how XdgAutostartLoginItem writes, removes and judges the desktop entry that starts a
 * program at login. The fixture points it at a temporary configuration folder and at programs made
 * in a second one, so the user's own autostart folder is not touched. registerItem and
 * unregisterItem return an error or nothing, so a false result means success. The tests then look
 * at the status, or read the entry's text from disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/desktop/xdg_autostart_login_item.h"

using tovani::platform::LoginItem;
using tovani::platform::XdgAutostartLoginItem;
using Status = LoginItem::Status;

namespace {

class XdgAutostartLoginItemTest : public ::testing::Test {
protected:
    XdgAutostartLoginItem item(const QString& executable) {
        XdgAutostartLoginItem::Options options;
        options.configFolder = config.path();
        options.executable = executable;
        return XdgAutostartLoginItem(options);
    }

    QString entryText(const XdgAutostartLoginItem& loginItem) {
        QFile entry(loginItem.entryPath());
        EXPECT_TRUE(entry.open(QIODevice::ReadOnly));
        return QString::fromUtf8(entry.readAll());
    }

    // An executable program at `name` inside the temporary folder.
    QString program(const QString& name) {
        const auto path = QDir(programs.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is empty, as it is not started; it has to exist and be executable for the item
        // to take it as a program.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return path;
    }

    QTemporaryDir config;
    QTemporaryDir programs;
};

} // namespace

TEST_F(XdgAutostartLoginItemTest, RegisterAndUnregisterDriveTheStatus) {
    auto loginItem = item(program(QStringLiteral("tovani")));
    EXPECT_EQ(loginItem.status(), Status::notRegistered);
    EXPECT_FALSE(loginItem.unregisterItem()) << "removing an absent entry succeeds";

    EXPECT_FALSE(loginItem.registerItem());
    EXPECT_EQ(loginItem.entryPath(), config.filePath(QStringLiteral("autostart/tovani.desktop")));
    EXPECT_EQ(loginItem.status(), Status::enabled);
    const auto text = entryText(loginItem);
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\nName=Tovani\n")));
    EXPECT_FALSE(loginItem.registerItem()) << "registering again rewrites the entry";

    EXPECT_FALSE(loginItem.unregisterItem());
    EXPECT_EQ(loginItem.status(), Status::notRegistered);
    EXPECT_FALSE(QFile::exists(loginItem.entryPath()));
}

TEST_F(XdgAutostartLoginItemTest, AnEntrySwitchedOffByTheDesktopIsNotRegistered) {
    auto loginItem = item(program(QStringLiteral("tovani")));
    // Each pass registers first, which rewrites the entry without the line added in the pass
    // before. Otherwise the second line would be tested together with Hidden=true, which is enough
    // by itself.
    for (const auto* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        ASSERT_FALSE(loginItem.registerItem());
        QFile entry(loginItem.entryPath());
        ASSERT_TRUE(entry.open(QIODevice::Append));
        entry.write(QByteArray(line) + '\n');
        // Flushes the added line, so that the status below is read from the complete entry.
        entry.close();
        EXPECT_EQ(loginItem.status(), Status::notRegistered) << line;
    }
}

TEST_F(XdgAutostartLoginItemTest, AMissingProgramIsNotFound) {
    auto loginItem = item(QDir(programs.path()).filePath(QStringLiteral("gone")));
    // Nothing was registered here either, so a missing program is reported ahead of a missing
    // entry.
    EXPECT_EQ(loginItem.status(), Status::notFound);
}

TEST_F(XdgAutostartLoginItemTest, ExecLineQuotesWhatTheFormatReserves) {
    struct Case {
        const char* name;
        const char* exec;
    };
    // Two layers of escaping meet here. Quoting an Exec argument puts a backslash before `$`, a
    // quote, a backtick or a backslash, and the entry's own string format then doubles each
    // backslash. So `$` becomes `\\$`, and a single backslash becomes two and then four. A percent
    // sign would start a field code and is doubled instead.
    const std::vector<Case> cases{
        {"plain", R"(Exec="%1/plain")"},
        {"with space", R"(Exec="%1/with space")"},
        {"cost$HOME", R"(Exec="%1/cost\\$HOME")"},
        {"say\"hi\"", R"(Exec="%1/say\\"hi\\"")"},
        {"back`tick", R"(Exec="%1/back\\`tick")"},
        {"100%", R"(Exec="%1/100%%")"},
        {"back\\slash", R"(Exec="%1/back\\\\slash")"},
    };
    for (const auto& entry : cases) {
        auto loginItem = item(program(QString::fromUtf8(entry.name)));
        ASSERT_FALSE(loginItem.registerItem()) << entry.name;
        // The line break at the end makes sure that nothing follows the closing quote.
        EXPECT_TRUE(entryText(loginItem).contains(
            QString::fromUtf8(entry.exec).arg(programs.path()) + QLatin1Char('\n')))
            << entry.name << "\n"
            << entryText(loginItem).toStdString();
    }
    // A line break in the path would end the Exec line and turn the rest into a key of its own, so
    // registering has to give an error.
    auto broken = item(QStringLiteral("/opt/tovani\nX-Injected=1"));
    EXPECT_TRUE(broken.registerItem());
}
