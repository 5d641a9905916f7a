#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "tunnel-shared/vpn_persisted_state.h"
#include "tunnel-shared/vpn_state_vault_error.h"

namespace tovani::tunnel_shared {

// Keeps one VpnPersistedState in "Tovani/tunnel-state.json" under the user's
// application data folder, readable by the owner only. Every save is read back
// and compared.
class FileVpnStateVault {
public:
    // Reads a whole file; nothing when it cannot be read.
    using ReadFile = std::function<std::optional<QByteArray>(const QString& path)>;

    // `applicationSupportFolder` holds the "Tovani" folder; `readFile` replaces
    // the file reads (load and read-back), for tests.
    explicit FileVpnStateVault(QString applicationSupportFolder = defaultApplicationSupportFolder(),
                               ReadFile readFile = {});

    // The user's data folder (XDG data home).
    static QString defaultApplicationSupportFolder();

    // The file's path; creates its folder (0700) when missing.
    QString url() const;

    // The stored state, normalised; nothing when the file cannot be read.
    VaultResult<std::optional<VpnPersistedState>> load() const;
    // Writes the normalised form of a valid state through a 0600 temporary
    // file renamed into place, then reads it back and compares. A failed
    // comparison leaves the new file in place.
    VaultStatus save(const VpnPersistedState& state) const;
    // Removes the file; succeeds when none exists.
    VaultStatus remove() const;

private:
    QString folder_;
    ReadFile readFile_;
};

} // namespace tovani::tunnel_shared
