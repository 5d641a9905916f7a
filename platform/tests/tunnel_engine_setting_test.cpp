/*
 * Checks how TunnelEngineSetting turns a text or an installed setting file into one of three
 * kinds: simulate, program or missing. The first two tests pass values to fromValue, the second of
 * them under a replaced PATH. The last one builds engines and a setting file in a folder of the
 * running user and calls forProcess with and without raised privilege, while TOVANI_ENGINE names a
 * different engine. Environment variables belong to the whole process, so PATH is put back and
 * TOVANI_ENGINE is cleared on the last lines of those tests.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include "platform/netext/linux/tunnel_engine_setting.h"

using tovani::platform::TunnelEngineSetting;
using Kind = TunnelEngineSetting::Kind;

TEST(TunnelEngineSetting, NamesAnEngineOnlyWhenOneCanRun) {
    QTemporaryDir folder;
    const auto plainFile = folder.filePath(QStringLiteral("xray"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Without an execute bit the path names an existing regular file that still has to count as
    // missing.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.close();
    // The case table keeps just the pointer from constData(), so the bytes need a variable that
    // outlives the loop.
    const auto plain = plainFile.toUtf8();
    struct Case {
        const char* value;
        Kind kind;
        const char* program;
    };
    // Surrounding spaces are ignored, and a bare name such as `sh` is searched for, while a value
    // with a slash is taken as a path. /tmp has execute bits but is a folder, so it covers a check
    // that looks at the permission alone.
    const std::vector<Case> cases{
        {"simulate", Kind::simulate, ""},
        {" simulate ", Kind::simulate, ""},
        {"/bin/sh", Kind::program, "/bin/sh"},
        {"sh", Kind::program, "/usr/bin/sh"},
        {"/nonexistent/xray", Kind::missing, ""},
        {plain.constData(), Kind::missing, ""},
        {"/tmp", Kind::missing, ""},
        {"no-such-engine-anywhere", Kind::missing, ""},
    };
    for (const auto& entry : cases) {
        const auto setting = TunnelEngineSetting::fromValue(QString::fromUtf8(entry.value));
        EXPECT_EQ(setting.kind, entry.kind) << entry.value;
        EXPECT_EQ(setting.isAvailable(), entry.kind != Kind::missing) << entry.value;
        if (entry.kind == Kind::program) {
            // /bin may be a link to /usr/bin, and `sh` is often a link itself, so the same program
            // can come back under another spelling. Canonical paths make those equal.
            EXPECT_EQ(QFileInfo(setting.program).canonicalFilePath(),
                      QFileInfo(QString::fromUtf8(entry.program)).canonicalFilePath())
                << entry.value;
        }
        if (entry.kind == Kind::missing) {
            EXPECT_TRUE(setting.problem.contains(QStringLiteral("TOVANI_ENGINE"))) << entry.value;
        }
    }
}

TEST(TunnelEngineSetting, UnsetMeansTheXrayProgramInPath) {
    QTemporaryDir withEngine;
    QTemporaryDir withoutEngine;
    const auto engine = withEngine.filePath(QStringLiteral("xray"));
    QFile file(engine);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file stays empty because it is looked up but not started; the execute bit is what makes
    // the search find it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    file.close();
    const auto savedPath = qgetenv("PATH");
    struct Case {
        QString path;
        QString value;
        Kind kind;
    };
    // A null value and one of two spaces both count as unset and fall back to `xray`. PATH is
    // replaced and not extended, so an xray installed on the machine cannot turn the third case
    // into a program.
    const std::vector<Case> cases{
        {withEngine.path(), {}, Kind::program},
        {withEngine.path(), QStringLiteral("  "), Kind::program},
        {withoutEngine.path(), {}, Kind::missing},
    };
    for (const auto& entry : cases) {
        qputenv("PATH", entry.path.toUtf8());
        const auto setting = TunnelEngineSetting::fromValue(entry.value);
        EXPECT_EQ(setting.kind, entry.kind) << entry.path.toStdString();
        if (entry.kind == Kind::program) {
            // The plain path can be compared here, as the search joins the single PATH folder with
            // the name.
            EXPECT_EQ(setting.program, engine);
        } else {
            EXPECT_TRUE(setting.problem.contains(QStringLiteral("xray")));
        }
    }
    qputenv("PATH", savedPath);
}

namespace {

// Returns the path so that calls can be nested. The file is closed on return, so its content is on
// disk before a setting is read from it.
QString writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions mode) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.setPermissions(mode);
    return path;
}

} // namespace

// A privileged provider runs only the engine its root-owned setting names,
// opened and checked once; the environment's choice never counts. The test's
// own user stands in for root, in a folder of the build tree only it can change.
TEST(TunnelEngineSetting, WithRaisedPrivilegeOnlyTheInstalledSettingCounts) {
    QTemporaryDir folder(QDir::current().filePath(QStringLiteral("setting-XXXXXX")));
    ASSERT_TRUE(folder.isValid());
    const auto owner = ::getuid();
    const auto program = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const auto plain = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The engine has to pass as a compiled program, so it gets the bytes of a real one. The copy
    // belongs to the test's user, which the checks below accept as owner.
    QFile compiled(QStringLiteral("/usr/bin/true"));
    ASSERT_TRUE(compiled.open(QIODevice::ReadOnly));
    const auto engine =
        writeFile(folder.filePath(QStringLiteral("xray")), compiled.readAll(), program);
    // A setting with nothing wrong in it: if even this is refused, the folders above the build
    // folder are the cause, and the cases below would fail for that reason instead of their own.
    const auto probe = TunnelEngineSetting::fromInstalledSetting(
        writeFile(folder.filePath(QStringLiteral("probe")), engine.toUtf8(), plain), owner);
    if (!probe.isAvailable()) {
        GTEST_SKIP() << "the build folder is not one only its user can change: "
                     << probe.problem.toStdString();
    }
    // Made without a template, so it lies in the system's temporary folder and not beside the
    // build as `folder` does.
    QTemporaryDir userFolder;
    const auto foreign =
        writeFile(userFolder.filePath(QStringLiteral("xray")), "#!/bin/sh\n", program);
    // This engine is a script as well, so the expected "writable by other users" shows that the
    // permissions are reported before the content.
    const auto shared = writeFile(folder.filePath(QStringLiteral("shared")), "#!/bin/sh\n",
                                  program | QFileDevice::WriteOther);
    // Given privilege, an interpreter would run with it whatever the user's
    // own files (site folders, startup files) tell it to.
    const auto script =
        writeFile(folder.filePath(QStringLiteral("script")), "#!/usr/bin/python3\n", program);
    // Starts with the signature of a zip archive. It has no `#!` line, so it has to be refused for
    // not being ELF and not as a script. The escape \x04 ends before `xray` because x is not a hex
    // digit.
    const auto archive =
        writeFile(folder.filePath(QStringLiteral("archive")), "PK\x03\x04xray", program);
    const auto empty = writeFile(folder.filePath(QStringLiteral("empty")), "", program);
    const auto link = folder.filePath(QStringLiteral("link"));
    // Leads to the same engine that the first case accepts, so the link itself is the reason for
    // the refusal.
    ASSERT_TRUE(QFile::link(engine, link));
    struct Case {
        const char* what;
        QByteArray content;
        // Empty: the engine at `engine`.
        const char* problem;
    };
    // One line break after the path is tolerated, but a second line is not, even though the first
    // one names the accepted engine. A bare `xray`, which fromValue would search for in PATH, is
    // refused here because a full path is demanded.
    const std::vector<Case> cases{
        {"the installed engine", engine.toUtf8() + "\n", ""},
        {"a foreign engine", foreign.toUtf8(), "cannot be given network privilege"},
        {"an engine others may change", shared.toUtf8(), "writable by other users"},
        {"a link to the engine", link.toUtf8(), "is a link"},
        {"a script engine", script.toUtf8(),
         "is a script; only a compiled program is run with network privilege"},
        {"an engine another program interprets", archive.toUtf8(),
         "is not a compiled (ELF) program"},
        {"an empty engine", empty.toUtf8(), "is not a compiled (ELF) program"},
        {"a program name", "xray", "full path"},
        {"two lines", engine.toUtf8() + "\n" + foreign.toUtf8(), "full path"},
        {"nothing", "", "full path"},
    };
    // Set during the whole loop: a result taken from the environment would name `foreign` and fail
    // the comparison with `engine`.
    qputenv("TOVANI_ENGINE", foreign.toUtf8());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Each pass writes the same file anew, as WriteOnly truncates it. After the last case it
        // is left empty.
        const auto settingPath =
            writeFile(folder.filePath(QStringLiteral("engine")), entry.content, plain);
        const auto setting = TunnelEngineSetting::forProcess(true, settingPath, owner);
        if (*entry.problem == 0) {
            ASSERT_EQ(setting.kind, Kind::program) << setting.problem.toStdString();
            EXPECT_EQ(setting.program, engine);
            // Has to hold before the next line reads through it; the other kinds leave `trusted`
            // empty.
            ASSERT_TRUE(setting.trusted);
            EXPECT_EQ(setting.trusted->path(), engine);
        } else {
            EXPECT_EQ(setting.kind, Kind::missing);
            EXPECT_FALSE(setting.trusted);
            EXPECT_TRUE(setting.problem.contains(QString::fromUtf8(entry.problem)))
                << setting.problem.toStdString();
            EXPECT_TRUE(setting.problem.contains(QStringLiteral("--component privileged")));
        }
    }

    const auto missingSetting =
        TunnelEngineSetting::forProcess(true, folder.filePath(QStringLiteral("none")), owner);
    EXPECT_EQ(missingSetting.kind, Kind::missing);
    EXPECT_TRUE(missingSetting.problem.contains(QStringLiteral("not trusted")));
    // No owner is passed here, unlike in the calls above, so the default one applies. The setting
    // is refused although it names an engine that was accepted before.
    const auto settingInUserFolder = TunnelEngineSetting::forProcess(
        true, writeFile(userFolder.filePath(QStringLiteral("engine")), engine.toUtf8(), plain));
    EXPECT_EQ(settingInUserFolder.kind, Kind::missing);

    // Without privilege the result is `foreign`, the engine named by the variable, although a
    // setting file exists at the given path.
    const auto unprivileged =
        TunnelEngineSetting::forProcess(false, folder.filePath(QStringLiteral("engine")), owner);
    EXPECT_EQ(unprivileged.kind, Kind::program);
    EXPECT_EQ(unprivileged.program, foreign)
        << "unprivileged runs keep the environment's engine, a script too: it gets no privilege";
    EXPECT_FALSE(unprivileged.trusted);
    qunsetenv("TOVANI_ENGINE");
}
