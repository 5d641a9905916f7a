#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/provider_installation.h"

using tovani::platform::fileGrantsNetworkPrivilege;
using tovani::platform::ProviderInstallation;
using tovani::platform::untrustedProgramReason;

// The install step for real (root only, into a folder of the build tree):
// the copy is root's, runnable only by the approving user's group, and holds
// the capability; without an approving user it installs nothing.
TEST(ProviderInstallation, InstallsAPrivilegedCopyOnlyTheApproverCanRun) {
    QTemporaryDir folder(QDir::current().filePath(QStringLiteral("install-XXXXXX")));
    ASSERT_TRUE(folder.isValid());
    const auto destination = folder.filePath(QStringLiteral("libexec/tovani-tunnel"));
    if (::geteuid() != 0 || untrustedProgramReason(QCoreApplication::applicationFilePath())) {
        GTEST_SKIP() << "the install step runs as root, in a build tree only root can change";
    }
    const auto saved = qgetenv("PKEXEC_UID");
    qunsetenv("PKEXEC_UID");
    const auto refused = ProviderInstallation::installRunningProgram(destination);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains(QStringLiteral("pkexec")));
    EXPECT_FALSE(QFileInfo::exists(destination));

    qputenv("PKEXEC_UID", QByteArray::number(::getuid()));
    const auto problem = ProviderInstallation::installRunningProgram(destination);
    qputenv("PKEXEC_UID", saved);
    ASSERT_FALSE(problem) << problem->toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, ::getgid());
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_TRUE(fileGrantsNetworkPrivilege(destination));
    const ProviderInstallation installation{QCoreApplication::applicationFilePath(), destination};
    EXPECT_FALSE(installation.installedProblem());
    EXPECT_TRUE(installation.isCurrent());
    EXPECT_EQ(installation.programToRun(), destination);
}
