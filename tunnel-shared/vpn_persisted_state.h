#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "tunnel-shared/vpn_state_vault_error.h"

namespace tovani::tunnel_shared {

// The configuration texts a tunnel runs with: one Xray configuration and the
// fallbacks the provider may switch to. Its JSON form is shared with the
// provider program.
struct VpnPersistedState {
    static constexpr qint64 currentVersion = 1;

    qint64 version = currentVersion;
    QString config;
    QStringList fallbacks;

    VpnPersistedState() = default;
    // Normalises: version 1, config as given, fallbacks without empty texts,
    // without the config and without repeats (first occurrence kept).
    VpnPersistedState(QString config, const QStringList& fallbacks);

    // invalidPayload unless `version` is 1 and `config` is not empty; else the normalised state.
    static VaultResult<VpnPersistedState> validated(qint64 version, const QString& config,
                                                    const QStringList& fallbacks);

    // Version 1 with a non-empty config.
    bool isValid() const;

    // Compact JSON with "version", "config" and "fallbacks".
    QByteArray toJson() const;
    // Reads the JSON form as stored, neither normalised nor validated; nothing
    // when a key is missing or mistyped. Other keys are ignored.
    static std::optional<VpnPersistedState> fromJson(const QByteArray& json);

    friend bool operator==(const VpnPersistedState&, const VpnPersistedState&) = default;
};

} // namespace tovani::tunnel_shared
