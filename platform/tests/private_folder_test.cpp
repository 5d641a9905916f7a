/*
 * Checks on real temporary folders that ensurePrivateFolder creates a folder or narrows an
 * existing one to mode 0700, that isPrivateFolder only looks, and that both refuse other kinds of
 * path.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "platform/os/private_folder.h"

using tovani::platform::ensurePrivateFolder;
using tovani::platform::isPrivateFolder;

namespace {

// lstat does not follow a link, so the mode is that of the path itself; the mask drops the file
// type.
mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 0777;
}

} // namespace

TEST(PrivateFolder, CreatesOrRestrictsAFolderOfTheUser) {
    QTemporaryDir root;
    // The parents a and b are missing as well and have to be created on the way.
    const auto created = root.filePath(QStringLiteral("a/b/tovani"));
    QString error;
    ASSERT_TRUE(ensurePrivateFolder(created, &error)) << error.toStdString();
    EXPECT_EQ(modeOf(created), 0700u);

    EXPECT_TRUE(isPrivateFolder(created, &error));

    const auto open = root.filePath(QStringLiteral("open"));
    // The mode mkpath gives depends on the umask, so chmod sets it afterwards.
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    EXPECT_FALSE(isPrivateFolder(open, &error)) << "checking changes nothing";
    EXPECT_EQ(modeOf(open), 0777u);
    ASSERT_TRUE(ensurePrivateFolder(open, &error));
    EXPECT_EQ(modeOf(open), 0700u);
}

TEST(PrivateFolder, RefusesWhatIsNotARealFolder) {
    QTemporaryDir root;
    const auto file = root.filePath(QStringLiteral("file"));
    QFile(file).open(QIODevice::WriteOnly);
    const auto link = root.filePath(QStringLiteral("link"));
    // The target is a real folder of the user, so only being a link can explain the refusal.
    ASSERT_TRUE(QFile::link(root.path(), link));
    for (const auto& path : {file, link, QString()}) {
        QString error;
        EXPECT_FALSE(ensurePrivateFolder(path, &error)) << path.toStdString();
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(isPrivateFolder(path, nullptr)) << path.toStdString();
    }
}
