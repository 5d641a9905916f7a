/*
 * Tests the file-based vault on a real folder below a temporary directory. The helpers look at
 * modes, bytes and folder entries directly, so that what `save` and `load` report is checked
 * against the disk and not only against each other. The cases cover normalising, owner-only
 * permissions, unreadable contents, failed read-backs, failed writes and deletion.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "tunnel-shared/file_vpn_state_vault.h"

using tovani::tunnel_shared::FileVpnStateVault;
using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnStateVaultError;
using Kind = VpnStateVaultError::Kind;

namespace {

// The mask drops the file type and keeps the permission bits. A failed `stat` gives 0, which
// matches none of the modes expected here, so a missing path fails the comparison.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

// A missing file and an empty one look the same here, so tests that depend on the difference check
// for existence themselves.
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT leaves only this helper, not the test that called it. The mode is set by `chmod`
// afterwards because the mode at creation depends on the umask.
void writeFile(const QString& path, const QByteArray& data, mode_t mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

class FileVpnStateVaultTest : public ::testing::Test {
protected:
    QString base() const { return temporary.filePath("support"); }
    QString folder() const { return QDir(base()).filePath("Tovani"); }
    QString file() const { return QDir(folder()).filePath("tunnel-state.json"); }
    QStringList folderEntries() const {
        // Hidden entries are listed too, so a leftover temporary file with a leading dot would
        // show up.
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Must stay above `vault`, whose initializer calls `base()` and so reads this member; members
    // are initialised in the order they are declared.
    QTemporaryDir temporary;
    FileVpnStateVault vault{base()};
};

} // namespace

TEST_F(FileVpnStateVaultTest, SaveWritesTheNormalisedStateOwnerOnly) {
    EXPECT_EQ(vault.url(), file());
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(base()), 0700u);

    // The second "B", the fallback equal to the config and the empty one are all dropped, which
    // leaves only "B".
    const auto saved = vault.save(VpnPersistedState("A", {"B", "B", "A", ""}));
    ASSERT_TRUE(saved.ok()) << saved.error().message.toStdString();
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(VpnPersistedState::fromJson(contentsOf(file())), VpnPersistedState("A", {"B"}));
    EXPECT_EQ(folderEntries(), QStringList{"tunnel-state.json"});

    const auto loaded = vault.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value(), VpnPersistedState("A", {"B"}));
}

TEST_F(FileVpnStateVaultTest, SaveReplacesAWidelyReadableFileWithAnOwnerOnlyOne) {
    // `writeFile` creates the file but not its folder, so the vault is asked for its path first.
    vault.url();
    writeFile(file(), R"({"version":1,"config":"old","fallbacks":[]})", 0644);
    ASSERT_TRUE(vault.save(VpnPersistedState("new", {})).ok());
    // The file began as 0644, so this shows that the old mode is not carried over to the new
    // content.
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(vault.load().value(), VpnPersistedState("new", {}));
}

TEST_F(FileVpnStateVaultTest, LoadTable) {
    // No `contents` means no file, and no `error` means the load must succeed; if `expected` is
    // empty as well, it must succeed with nothing.
    struct Case {
        const char* name;
        std::optional<QByteArray> contents;
        std::optional<Kind> error;
        std::optional<VpnPersistedState> expected;
    };
    const std::vector<Case> cases{
        {"no file", std::nullopt, std::nullopt, std::nullopt},
        {"a stored state is normalised",
         QByteArray(R"({"version":1,"config":"A","fallbacks":["A","B","B"]})"), std::nullopt,
         VpnPersistedState("A", {"B"})},
        {"other JSON", QByteArray(R"({"hello":"world"})"), Kind::invalidPayload, std::nullopt},
        {"not JSON", QByteArray("\x01\x02"), Kind::invalidPayload, std::nullopt},
        {"version 2", QByteArray(R"({"version":2,"config":"A","fallbacks":[]})"),
         Kind::invalidPayload, std::nullopt},
        {"empty config", QByteArray(R"({"version":1,"config":"","fallbacks":[]})"),
         Kind::invalidPayload, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one vault and one path, so each starts by removing what the last one
        // left.
        QFile::remove(vault.url());
        if (c.contents) {
            writeFile(file(), *c.contents, 0600);
        }
        const auto loaded = vault.load();
        if (c.error) {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().kind, *c.error);
            // An unreadable value is neither deleted nor repaired.
            EXPECT_EQ(contentsOf(file()), *c.contents);
        } else {
            ASSERT_TRUE(loaded.ok());
            EXPECT_EQ(loaded.value(), c.expected);
        }
    }
}

TEST_F(FileVpnStateVaultTest, InvalidStatesLeaveTheStoredFileAlone) {
    ASSERT_TRUE(vault.save(VpnPersistedState("old", {})).ok());
    const QByteArray before = contentsOf(file());
    VpnPersistedState versionZero("A", {});
    // Set afterwards because the constructor takes only the config and the fallbacks. Each of the
    // two states below is meant to be refused for one reason: an empty config or a wrong version.
    versionZero.version = 0;
    for (const auto& state : {VpnPersistedState("", {}), versionZero}) {
        EXPECT_EQ(vault.save(state).error().kind, Kind::invalidPayload);
    }
    EXPECT_EQ(contentsOf(file()), before);
}

TEST_F(FileVpnStateVaultTest, FailedReadBackIsReportedWhileTheWrittenDataStays) {
    struct Case {
        const char* name;
        std::optional<QByteArray> readBack;
        Kind expected;
    };
    const std::vector<Case> cases{
        {"nothing read back", std::nullopt, Kind::verificationFailed},
        {"another state read back", VpnPersistedState("other", {}).toJson(),
         Kind::verificationFailed},
        {"garbage read back", QByteArray("garbage"), Kind::invalidPayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback supplies the read-back in place of the file's real content, while the write
        // still goes to disk. It holds `c` by reference, which is fine as `failing` ends with the
        // same round.
        const FileVpnStateVault failing(base(), [&c](const QString&) { return c.readBack; });
        const auto result = failing.save(VpnPersistedState("new", {"B", "B"}));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.expected);
        // Read past the vault: the save reported an error, yet the file holds the new state with
        // its double "B" reduced to one.
        EXPECT_EQ(VpnPersistedState::fromJson(contentsOf(file())), VpnPersistedState("new", {"B"}));
        EXPECT_EQ(modeOf(file()), 0600u);
    }
}

TEST_F(FileVpnStateVaultTest, AFailedWritePassesTheSystemErrorAndLeavesNoTemporaryFile) {
    // A folder where the file should be makes the final rename fail.
    ASSERT_TRUE(QDir().mkpath(file()));
    const auto result = vault.save(VpnPersistedState("secret-config", {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Kind::fileSystem);
    // The message may reach a log or the user, so it must not carry the config's name.
    EXPECT_FALSE(result.error().message.contains("secret-config"));
    // The one entry is the folder made above; anything more would be a leftover of the failed
    // write.
    EXPECT_EQ(folderEntries(), QStringList{"tunnel-state.json"});
}

TEST_F(FileVpnStateVaultTest, DeleteRemovesTheFileAndToleratesItsAbsence) {
    ASSERT_TRUE(vault.save(VpnPersistedState("A", {})).ok());
    EXPECT_TRUE(vault.remove().ok());
    EXPECT_FALSE(QFile::exists(file()));
    // The second call finds no file and must still succeed, so callers need not check first.
    EXPECT_TRUE(vault.remove().ok());
    EXPECT_FALSE(vault.load().value());
}
