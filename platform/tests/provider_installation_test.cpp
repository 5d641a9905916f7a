/*
 * Checks which tunnel provider program is chosen and what the user is told when it cannot run.
 * installedProblem() explains what is wrong with the installed program, while choose() picks the
 * bundled or the installed one from the engine setting and the privilege of the process, and adds
 * a problem if there is one. Messages are compared by fragments, so their wording can change
 * around these.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/netext/linux/provider_installation.h"

using tovani::platform::ProviderInstallation;
using tovani::platform::TunnelEngineSetting;

namespace {

// The mode is set once open() has created the file, as setPermissions needs it to exist. Returning
// the path lets the call stand inside a table of cases.
QString write(const QString& path, QFileDevice::Permissions mode) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(mode);
    return path;
}

} // namespace

TEST(ProviderInstallation, ThePrivilegedPartIsInstalledByARootStepOfItsOwn) {
    const auto command = ProviderInstallation::installCommand();
    // The slash at the end requires an absolute path, so that the command works from any
    // directory.
    EXPECT_TRUE(command.startsWith(QStringLiteral("sudo cmake --install /")))
        << command.toStdString();
    EXPECT_TRUE(command.endsWith(QStringLiteral(" --component privileged")));
    EXPECT_EQ(ProviderInstallation::group(), QStringLiteral("tovani"));
    EXPECT_TRUE(ProviderInstallation::standard().installedProgram.endsWith(
        QStringLiteral("/libexec/tovani/tovani-tunnel")));
}

TEST(ProviderInstallation, SaysWhyThePrivilegedPartCannotRunAndWhatToInstall) {
    QTemporaryDir folder;
    // Lets the owner run the file, so that the case using it gets as far as the question of trust.
    const auto runnable = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
    struct Case {
        const char* what;
        QString installed;
        const char* reason;
    };
    // The file that cannot be run lies in the same temporary folder as the one that cannot be
    // trusted, so its case also shows that the missing permission is reported first. /usr/bin/true
    // passes both checks and fails only for want of the capability.
    const std::vector<Case> cases{
        {"not installed", folder.filePath(QStringLiteral("none")), "is not installed"},
        {"not this user's to run",
         write(folder.filePath(QStringLiteral("closed")), QFileDevice::ReadOwner),
         "group \"tovani\""},
        {"in a folder users can change", write(folder.filePath(QStringLiteral("own")), runnable),
         "cannot be trusted"},
        {"without the capability", QStringLiteral("/usr/bin/true"), "no network privilege"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto problem = ProviderInstallation{{}, entry.installed}.installedProblem();
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(QString::fromUtf8(entry.reason))) << problem->toStdString();
        // The case left out has an installed program, and its message names the group; the install
        // command is not required there.
        if (QString::fromUtf8(entry.what) != QStringLiteral("not this user's to run")) {
            EXPECT_TRUE(problem->contains(ProviderInstallation::installCommand()))
                << problem->toStdString();
        }
    }
}

TEST(ProviderInstallation, OnlyRunsWithoutPrivilegeOrAlreadyPrivilegedUseTheBundledProvider) {
    // The paths differ, so the choice can be told apart, and the installed one does not exist, so
    // choosing it must bring a problem.
    const ProviderInstallation installation{QStringLiteral("/opt/app/tovani-tunnel"),
                                            QStringLiteral("/nonexistent/tovani-tunnel")};
    const auto simulate = TunnelEngineSetting::fromValue(QStringLiteral("simulate"));
    const auto program = TunnelEngineSetting::fromValue(QStringLiteral("/usr/bin/true"));
    // A path without a file behind it plays the part of a missing engine.
    const auto missing = TunnelEngineSetting::fromValue(QStringLiteral("/nonexistent/xray"));
    struct Case {
        const char* what;
        TunnelEngineSetting engine;
        bool privileged;
        QString program;
        // Empty: no problem.
        const char* problem;
    };
    const std::vector<Case> cases{
        {"simulated", simulate, false, installation.bundledProgram, ""},
        {"a privileged process with an engine", program, true, installation.bundledProgram, ""},
        // Root needs an engine, not the install step, and is told so.
        {"a privileged process without one", missing, true, installation.bundledProgram,
         "holds network privilege itself"},
        // The environment's engine never reaches the privileged part.
        {"a user with an engine", program, false, installation.installedProgram, "not installed"},
        {"a user without one", missing, false, installation.installedProgram, "not installed"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto choice = installation.choose(entry.engine, entry.privileged);
        EXPECT_EQ(choice.program, entry.program);
        // Needed besides the comparison of the text: every string contains the empty one, so an
        // unexpected problem would pass that check.
        EXPECT_EQ(choice.problem.has_value(), *entry.problem != 0);
        EXPECT_TRUE(choice.problem.value_or(QString()).contains(QString::fromUtf8(entry.problem)));
        if (entry.privileged && choice.problem) {
            EXPECT_TRUE(choice.problem->contains(QStringLiteral("TOVANI_ENGINE")));
            EXPECT_FALSE(choice.problem->contains(ProviderInstallation::installCommand()));
        }
    }
}
