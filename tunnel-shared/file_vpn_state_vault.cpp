/*
 * Stores the state as JSON in a single file and trusts no write until it has been read back. A
 * save goes from validation and normalising through a temporary file, flush and rename to a second
 * read and a comparison. Loading and the read-back share one replaceable read function. Nothing is
 * cached between calls: each operation asks url() for the path, which also creates the folder if
 * needed.
 */
#include "tunnel-shared/file_vpn_state_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovani::tunnel_shared {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::optional<QByteArray> readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray data = file.readAll();
    // readAll() returns whatever it got before a failure, so the error state must be asked for
    // separately. An empty file is not a failure and gives empty data.
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return data;
}

// Creates `path` and its missing parents, each with mode 0700.
void createPrivateFolder(const QString& path) {
    // Ends the recursion at the nearest folder that exists, whose mode is left alone. If only
    // "/home/u" exists, "/home/u/a/b" creates "a" first and then "b".
    if (path.isEmpty() || QFileInfo::exists(path)) {
        return;
    }
    createPrivateFolder(QFileInfo(path).path());
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), kFolderMode) == 0) {
        // The umask may have taken bits away; the folder gets exactly 0700.
        ::chmod(native.constData(), kFolderMode);
    }
}

// Reads errno, so it must run right after the failing call, before any clean-up can overwrite it.
VpnStateVaultError systemError(const QString& action, const QString& path) {
    return VpnStateVaultError::fileSystemError(
        QStringLiteral("%1 %2: %3").arg(action, path, QString::fromLocal8Bit(strerror(errno))));
}

// write() may take only part of the data or be interrupted by a signal, so the loop continues from
// the count reached. A result of zero counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const QByteArray& data) {
    qsizetype written = 0;
    while (written < data.size()) {
        const auto count = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += count;
    }
    return true;
}

// Replaces `path` in one step with a file that is 0600 from its creation on,
// so the contents are never readable by others.
std::optional<VpnStateVaultError> replaceFile(const QString& path, const QByteArray& data) {
    // The temporary file sits beside its target because rename() works only within one file
    // system. mkostemp() writes the chosen name over the X's in this buffer.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return systemError(QStringLiteral("cannot create a temporary file for"), path);
    }
    const QString temporaryPath = QFile::decodeName(temporary);
    auto fail = [&](const QString& action) {
        // The message is made before close() and unlink(), which could change errno.
        auto error = systemError(action, temporaryPath);
        ::close(fd);
        ::unlink(temporary.constData());
        return error;
    };
    if (::fchmod(fd, kFileMode) != 0) {
        return fail(QStringLiteral("cannot set the permissions of"));
    }
    if (!writeAll(fd, data)) {
        return fail(QStringLiteral("cannot write"));
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) {
        return fail(QStringLiteral("cannot flush"));
    }
    if (::close(fd) != 0) {
        // Does not use fail(): the descriptor must not be closed a second time, since its number
        // may already belong to another file.
        auto error = systemError(QStringLiteral("cannot close"), temporaryPath);
        ::unlink(temporary.constData());
        return error;
    }
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        auto error = systemError(QStringLiteral("cannot replace"), path);
        ::unlink(temporary.constData());
        return error;
    }
    return std::nullopt;
}

} // namespace

FileVpnStateVault::FileVpnStateVault(QString applicationSupportFolder, ReadFile readFile)
    : folder_(QDir(applicationSupportFolder).filePath(QStringLiteral("Tovani"))),
      readFile_(readFile ? std::move(readFile) : ReadFile(readWholeFile)) {}

QString FileVpnStateVault::defaultApplicationSupportFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString FileVpnStateVault::url() const {
    createPrivateFolder(folder_);
    return QDir(folder_).filePath(QStringLiteral("tunnel-state.json"));
}

VaultResult<std::optional<VpnPersistedState>> FileVpnStateVault::load() const {
    const auto data = readFile_(url());
    if (!data) {
        // A missing file is a normal first start, so this is a success without a state, unlike the
        // error for contents that do not parse or are invalid.
        return std::optional<VpnPersistedState>();
    }
    const auto stored = VpnPersistedState::fromJson(*data);
    if (!stored || !stored->isValid()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    return std::optional(VpnPersistedState(stored->config, stored->fallbacks));
}

VaultStatus FileVpnStateVault::save(const VpnPersistedState& state) const {
    // Checked before the disk is touched, so a refused state leaves the earlier file as it was.
    if (!state.isValid()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    const VpnPersistedState normalised(state.config, state.fallbacks);
    const QString path = url();
    if (auto error = replaceFile(path, normalised.toJson())) {
        return *error;
    }
    const auto data = readFile_(path);
    if (!data) {
        return VpnStateVaultError::Kind::verificationFailed;
    }
    const auto stored = VpnPersistedState::fromJson(*data);
    if (!stored || !stored->isValid()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    // Both sides are in normalised form, so only a real difference in content fails the
    // comparison.
    if (VpnPersistedState(stored->config, stored->fallbacks) != normalised) {
        return VpnStateVaultError::Kind::verificationFailed;
    }
    return std::monostate();
}

VaultStatus FileVpnStateVault::remove() const {
    const QString path = url();
    QFile file(path);
    if (file.exists() && !file.remove()) {
        return VpnStateVaultError::fileSystemError(file.errorString());
    }
    return std::monostate();
}

} // namespace tovani::tunnel_shared
