#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

#include "tunnel-shared/vpn_persisted_state.h"

namespace tovani::tunnel_shared {

// The keys and values of the provider configuration installed on the VPN
// configuration, and readers of it and of the start options.
class VpnProviderConfiguration {
public:
    VpnProviderConfiguration() = delete;

    inline static const QString stateReferenceKey = QStringLiteral("stateReference");
    inline static const QString sharedKeychainReference = QStringLiteral("shared-keychain:v1");
    inline static const QString stateVersionKey = QStringLiteral("stateVersion");

    // {"stateReference": "shared-keychain:v1", "stateVersion": 1}
    static QVariantMap providerConfiguration();

    // The dictionary points to the shared keychain item: the reference text and
    // the integer version 1 (the text "1" does not count).
    static bool isSharedReference(const std::optional<QVariantMap>& dictionary);

    // The normalised state carried inline ("config", and "fallbacks" or
    // "fallback"); nothing for a shared reference or without a non-empty config.
    static std::optional<VpnPersistedState>
    legacyState(const std::optional<QVariantMap>& dictionary);

    // The dictionary carries a "config" or "fallback" text or a "fallbacks" list of texts.
    static bool hasLegacyInlineState(const std::optional<QVariantMap>& dictionary);
};

} // namespace tovani::tunnel_shared
