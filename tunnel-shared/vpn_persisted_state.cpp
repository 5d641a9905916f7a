/*
 * Converts the tunnel state between its fields and JSON. States built from parts pass through the
 * normalising constructor, with validated() checking version and config before it. fromJson()
 * takes neither path: it fills a default state field by field, so what it returns may carry
 * another version or an empty config, and isValid() tells the caller whether it can be used.
 */
#include "tunnel-shared/vpn_persisted_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>

namespace tovani::tunnel_shared {

namespace {

const QString kVersion = QStringLiteral("version");
const QString kConfig = QStringLiteral("config");
const QString kFallbacks = QStringLiteral("fallbacks");

// QJsonValue reports integers as doubles too, so wholeness is tested here: 1 and 1.0 both give 1,
// while 1.5 and the text "1" give nothing.
std::optional<qint64> readInteger(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // Beyond this the double no longer tells integers apart.
    constexpr double limit = 9007199254740992.0;
    if (std::trunc(number) != number || std::fabs(number) > limit) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);
}

} // namespace

VpnPersistedState::VpnPersistedState(QString config, const QStringList& fallbacks)
    : config(std::move(config)) {
    QSet<QString> taken;
    for (const auto& fallback : fallbacks) {
        // The member is named through this because the parameter config was already moved from.
        // With config "a", the fallbacks "", "a", "b", "c", "b" leave "b", "c".
        if (fallback.isEmpty() || fallback == this->config || taken.contains(fallback)) {
            continue;
        }
        taken.insert(fallback);
        this->fallbacks.append(fallback);
    }
}

VaultResult<VpnPersistedState> VpnPersistedState::validated(qint64 version, const QString& config,
                                                            const QStringList& fallbacks) {
    if (version != currentVersion || config.isEmpty()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    return VpnPersistedState(config, fallbacks);
}

bool VpnPersistedState::isValid() const {
    return version == currentVersion && !config.isEmpty();
}

QByteArray VpnPersistedState::toJson() const {
    QJsonObject object;
    object.insert(kVersion, version);
    object.insert(kConfig, config);
    object.insert(kFallbacks, QJsonArray::fromStringList(fallbacks));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<VpnPersistedState> VpnPersistedState::fromJson(const QByteArray& json) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const auto version = readInteger(object.value(kVersion));
    const QJsonValue config = object.value(kConfig);
    const QJsonValue fallbacks = object.value(kFallbacks);
    if (!version || !config.isString() || !fallbacks.isArray()) {
        return std::nullopt;
    }
    VpnPersistedState state;
    state.version = *version;
    state.config = config.toString();
    for (const auto& fallback : fallbacks.toArray()) {
        // One element that is not a text rejects the whole state rather than shortening the list.
        if (!fallback.isString()) {
            return std::nullopt;
        }
        state.fallbacks.append(fallback.toString());
    }
    return state;
}

} // namespace tovani::tunnel_shared
