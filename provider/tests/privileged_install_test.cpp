#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Install {
    int exitCode = -1;
    QString output;
};

// `cmake --install` of this build, the given extra arguments, into `destination` (DESTDIR) when
// given.
Install install(const QStringList& arguments, const QString& destination) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DESTDIR"));
    if (!destination.isEmpty()) {
        environment.insert(QStringLiteral("DESTDIR"), destination);
    }
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TOVANI_CMAKE),
                  QStringList{QStringLiteral("--install"), QStringLiteral(TOVANI_BUILD_FOLDER)} +
                      arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QStringList kPrivileged{QStringLiteral("--component"), QStringLiteral("privileged")};

} // namespace

// The privileged part's install step, staged into a folder (DESTDIR) as a
// package build would: the provider, mode 0750, the setting naming the
// engine and the tmpfiles entry of the machine-wide owner folder, mode 0644,
// in folders of mode 0755. Group, owners, the file capability and the folder
// itself need root and are left to the package's own step then.
TEST(PrivilegedInstall, StagesTheProviderTheEngineSettingAndTheOwnerFolderEntry) {
    QTemporaryDir staging;
    ASSERT_TRUE(staging.isValid());
    const auto done = install(kPrivileged, staging.path());
    ASSERT_EQ(done.exitCode, 0) << done.output.toStdString();

    const auto provider = staging.path() + QStringLiteral(TOVANI_PRIVILEGED_PROVIDER);
    EXPECT_EQ(modeOf(provider), 0750u);
    EXPECT_EQ(contentOf(provider), contentOf(QStringLiteral(TOVANI_TUNNEL_PROGRAM)));
    EXPECT_EQ(modeOf(QFileInfo(provider).absolutePath()), 0755u);
    const auto setting = staging.path() + QStringLiteral(TOVANI_ENGINE_SETTING_FILE);
    EXPECT_EQ(modeOf(setting), 0644u);
    const auto engine = contentOf(setting);
    EXPECT_TRUE(engine.startsWith('/') && engine.endsWith('\n') && engine.count('\n') == 1)
        << engine.toStdString();
    const auto tmpfiles = staging.path() + QStringLiteral(TOVANI_TMPFILES_FILE);
    EXPECT_EQ(modeOf(tmpfiles), 0644u);
    EXPECT_TRUE(contentOf(tmpfiles).split('\n').contains(
        QByteArray("d " TOVANI_NETWORK_OWNER_FOLDER " 0750 root tovani -")))
        << contentOf(tmpfiles).toStdString();
    EXPECT_FALSE(QFileInfo::exists(staging.path() + QStringLiteral(TOVANI_NETWORK_OWNER_FOLDER)))
        << "the folder is made on the machine, by systemd-tmpfiles at boot";
    EXPECT_EQ(QDir(QFileInfo(provider).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("tovani-tunnel")})
        << "nothing staged is left behind";
}

// A plain install (the user's own) never puts the privileged part anywhere.
TEST(PrivilegedInstall, IsNotPartOfAPlainInstall) {
    QTemporaryDir staging;
    ASSERT_TRUE(staging.isValid());
    const auto done = install({}, staging.path());
    ASSERT_EQ(done.exitCode, 0) << done.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(staging.path() + QStringLiteral(TOVANI_PRIVILEGED_PROVIDER)));
    EXPECT_FALSE(QFileInfo::exists(staging.path() + QStringLiteral(TOVANI_ENGINE_SETTING_FILE)));
    EXPECT_FALSE(QFileInfo::exists(staging.path() + QStringLiteral(TOVANI_TMPFILES_FILE)));
}

// Without a staging folder the step is root's: anyone else is told so and nothing is installed.
TEST(PrivilegedInstall, OnlyRootInstallsItForReal) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "as root this would install into the system";
    }
    const auto refused = install(kPrivileged, {});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.output.contains(QStringLiteral("installed by root")))
        << refused.output.toStdString();
}
