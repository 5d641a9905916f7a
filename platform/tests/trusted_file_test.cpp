/*
 * Calls TrustedFile::open, which gives either an open file or the text of a refusal, and compares
 * that text with an expected fragment. The first test uses system paths with the default owner,
 * while the fixture's tests work in a folder under the current directory and pass the running
 * user's id as the owner to accept. The last two tests keep the opened object and read through it,
 * so they look at the file that was opened and not at what its path names later.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/trusted_file.h"

using namespace tovani::platform;
using Kind = TrustedFile::Kind;

namespace {

// Gives an empty string when the variant holds an open file, so the tests can treat empty as
// success and print anything else as the refusal.
QString reasonOf(const std::variant<TrustedFile, QString>& opened) {
    const auto* reason = std::get_if<QString>(&opened);
    return reason ? *reason : QString();
}

// Returns the path so that a call can be nested in TrustedFile::open. The mode is set explicitly
// because a new file's permissions depend on the umask. `file` closes on return, which flushes the
// content before the caller opens the path.
QString write(const QString& path, const QByteArray& content, QFileDevice::Permissions mode) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.setPermissions(mode);
    return path;
}

// Everyone may read and run, and the owner alone may write. Adding one bit to this, such as
// WriteGroup, gives a file that differs in just that point.
constexpr auto kProgramMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

} // namespace

TEST(TrustedFile, OnlyFilesNoUserButRootCanChangeAreTrusted) {
    QTemporaryDir folder;
    const auto own = write(folder.filePath(QStringLiteral("engine")), "", kProgramMode);
    struct Case {
        const char* what;
        QString path;
        Kind kind;
        // Empty: trusted.
        const char* reason;
    };
    const std::vector<Case> cases{
        {"a system program", QStringLiteral("/usr/bin/true"), Kind::program, ""},
        {"a system file", QStringLiteral("/etc/passwd"), Kind::data, ""},
        {"a system file that is not a program", QStringLiteral("/etc/passwd"), Kind::program,
         "not a program"},
        // Either the file is the user's own, or (for root) the temporary folder is writable by all.
        {"a file in a temporary folder", own, Kind::program, "/"},
        {"a folder", QStringLiteral("/usr/bin"), Kind::program, "not a regular file"},
        {"a relative path", QStringLiteral("usr/bin/true"), Kind::program, "not an absolute"},
        {"a path that climbs", QStringLiteral("/usr/lib/../bin/true"), Kind::program, "plainly"},
        {"nothing", QStringLiteral("/nonexistent/engine"), Kind::program, "cannot be opened"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto reason = reasonOf(TrustedFile::open(entry.path, entry.kind));
        // The two checks complete each other: every string contains the empty string, so for an
        // accepted entry this first check decides, and for a refused one the second check pins
        // down the cause.
        EXPECT_EQ(reason.isEmpty(), *entry.reason == 0) << reason.toStdString();
        EXPECT_TRUE(reason.contains(QString::fromUtf8(entry.reason))) << reason.toStdString();
    }
    // The loop kept just the reasons, so the file is opened again here to get a descriptor to ask
    // about.
    const auto opened = TrustedFile::open(QStringLiteral("/usr/bin/true"), Kind::program);
    ASSERT_TRUE(std::holds_alternative<TrustedFile>(opened));
    EXPECT_FALSE(fileGrantsNetworkPrivilege(std::get<TrustedFile>(opened).descriptor()));
}

// The same rules in a folder of the test's own, with the test's user trusted
// like root: links and writable entries on the way are refused, and the open
// file stays the one checked whatever happens to its path afterwards.
class OwnTrustedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        const auto probe = write(folder.filePath(QStringLiteral("probe")), "", kProgramMode);
        // If some folder above the current directory can be changed by others, the opens expected
        // to succeed would fail for that reason. The probe finds this out first, and a skip in
        // SetUp keeps the test body from running.
        const auto reason = reasonOf(TrustedFile::open(probe, Kind::data, ::getuid()));
        if (!reason.isEmpty()) {
            GTEST_SKIP() << "the build folder is not one only its user can change: "
                         << reason.toStdString();
        }
    }

    QString path(const char* name) const { return folder.filePath(QString::fromUtf8(name)); }

    // The build folder: /tmp is writable by everyone.
    QTemporaryDir folder{QDir::current().filePath(QStringLiteral("trusted-XXXXXX"))};
};

TEST_F(OwnTrustedFolder, LinksAndWritableEntriesOnTheWayAreRefused) {
    write(path("engine"), "#!/bin/sh\n", kProgramMode);
    write(path("shared-engine"), "#!/bin/sh\n", kProgramMode | QFileDevice::WriteGroup);
    ASSERT_TRUE(QFile::link(path("engine"), path("link")));
    ASSERT_TRUE(QDir().mkdir(path("open")));
    // Qt's flags use one hex digit each for owner, user, group and others, so 0x7777 grants
    // everything to all of them.
    QFile::setPermissions(path("open"), QFileDevice::Permissions(0x7777));
    // The file itself has the accepted mode, so its refusal has to come from the folder `open`.
    write(path("open/engine"), "#!/bin/sh\n", kProgramMode);
    // The link leads back to the same folder, so linked-folder/engine reaches the engine that the
    // first case accepts. The link on the way is the one difference.
    ASSERT_TRUE(QFile::link(folder.path(), path("linked-folder")));
    struct Case {
        const char* name;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"engine", ""},
        {"shared-engine", "writable by other users"},
        {"link", "is a link"},
        {"open/engine", "open is writable by other users"},
        {"linked-folder/engine", "linked-folder is not a folder"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto reason =
            reasonOf(TrustedFile::open(path(entry.name), Kind::program, ::getuid()));
        EXPECT_EQ(reason.isEmpty(), *entry.reason == 0) << reason.toStdString();
        EXPECT_TRUE(reason.contains(QString::fromUtf8(entry.reason))) << reason.toStdString();
    }
}

TEST_F(OwnTrustedFolder, TheOpenFileStaysTheCheckedOneWhenItsPathIsSwapped) {
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    write(path("setting"), "/usr/local/bin/xray\n", mode);
    auto opened = TrustedFile::open(path("setting"), Kind::data, ::getuid());
    ASSERT_TRUE(std::holds_alternative<TrustedFile>(opened)) << reasonOf(opened).toStdString();
    const auto& file = std::get<TrustedFile>(opened);

    write(path("swapped"), "/home/someone/evil\n", mode);
    // Removing the name does not end the file while a descriptor to it is open, so the read below
    // still finds the first content although the path now leads to the other file.
    ASSERT_TRUE(QFile::remove(path("setting")));
    ASSERT_TRUE(QFile::link(path("swapped"), path("setting")));
    // The content is 20 bytes long: a limit of 4096 gives all of it, while a limit of 5 gives no
    // value at all instead of the first 5 bytes.
    EXPECT_EQ(file.read(4096), QByteArray("/usr/local/bin/xray\n"));
    EXPECT_FALSE(file.read(5)) << "longer than the limit";
}

TEST_F(OwnTrustedFolder, ItsHeadIsReadWithoutMovingTheOffset) {
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    auto opened =
        TrustedFile::open(write(path("engine"), "#!/bin/sh\n", mode), Kind::program, ::getuid());
    ASSERT_TRUE(std::holds_alternative<TrustedFile>(opened)) << reasonOf(opened).toStdString();
    const auto& file = std::get<TrustedFile>(opened);
    // The file has 10 bytes. The second call starts at the first byte again although two bytes
    // were read before it.
    EXPECT_EQ(file.head(2), QByteArray("#!"));
    EXPECT_EQ(file.head(64), QByteArray("#!/bin/sh\n")) << "a shorter file gives what it has";
    // Seeking by 0 from the current position reports the offset without changing it.
    EXPECT_EQ(::lseek(file.descriptor(), 0, SEEK_CUR), 0);

    // An empty file still opens as a program; its head is an empty array and not an error.
    auto emptyFile = TrustedFile::open(write(path("empty"), "", mode), Kind::program, ::getuid());
    ASSERT_TRUE(std::holds_alternative<TrustedFile>(emptyFile));
    EXPECT_TRUE(std::get<TrustedFile>(emptyFile).head(4).isEmpty());
}
