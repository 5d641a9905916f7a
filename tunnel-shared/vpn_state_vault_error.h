#pragma once

#include <QString>
#include <QtGlobal>

#include <utility>
#include <variant>

namespace tovani::tunnel_shared {

// Why a state vault operation failed. Never carries the stored texts.
struct VpnStateVaultError {
    enum class Kind {
        // A keychain call answered neither success nor item-not-found.
        keychain,
        // No usable shared access group is configured.
        missingAccessGroup,
        // The state to write is not valid, or the stored value is unreadable or not valid.
        invalidPayload,
        // After a write, nothing could be read back or the value read back differs.
        verificationFailed,
        // The file system refused a write, a permission change or a removal.
        fileSystem,
    };

    VpnStateVaultError(Kind kind) : kind(kind) {}

    static VpnStateVaultError keychainStatus(qint32 status) {
        VpnStateVaultError error(Kind::keychain);
        error.status = status;
        return error;
    }
    static VpnStateVaultError fileSystemError(QString message) {
        VpnStateVaultError error(Kind::fileSystem);
        error.message = std::move(message);
        return error;
    }

    Kind kind;
    // The keychain status, for `keychain`.
    qint32 status = 0;
    // The file system's own message, for `fileSystem` (paths only, never contents).
    QString message;

    // Equal by case and, for `keychain`, by status.
    friend bool operator==(const VpnStateVaultError& a, const VpnStateVaultError& b) {
        return a.kind == b.kind && (a.kind != Kind::keychain || a.status == b.status);
    }
};

// The value of a vault operation or its error.
template <typename T> class VaultResult {
public:
    VaultResult(T value) : state_(std::move(value)) {}
    VaultResult(VpnStateVaultError error) : state_(std::move(error)) {}
    VaultResult(VpnStateVaultError::Kind kind) : state_(VpnStateVaultError(kind)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const VpnStateVaultError& error() const { return std::get<VpnStateVaultError>(state_); }

private:
    std::variant<T, VpnStateVaultError> state_;
};

// The outcome of a vault operation without a value.
using VaultStatus = VaultResult<std::monostate>;

} // namespace tovani::tunnel_shared
