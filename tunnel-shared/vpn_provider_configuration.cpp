/*
 * Writes and recognises the two forms a provider dictionary can take: a versioned reference to
 * shared storage, or a configuration carried inline. isSharedReference() is tested first by
 * legacyState(), so a dictionary holding both forms counts as a reference there. The readers check
 * the stored QVariant type before converting, which keeps Qt's lenient conversions from accepting
 * a value of the wrong type.
 */
#include "tunnel-shared/vpn_provider_configuration.h"

#include <cmath>

namespace tovani::tunnel_shared {

namespace {

const QString kConfig = QStringLiteral("config");
const QString kFallback = QStringLiteral("fallback");
const QString kFallbacks = QStringLiteral("fallbacks");

bool isString(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

// The switch on the type comes first because QVariant would also convert the text "1" to the
// number 1.
bool isInteger(const QVariant& value, qint64 expected) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong() == expected;
    // Compared as unsigned, since a value above the qint64 range would not survive toLongLong().
    case QMetaType::ULongLong:
        return value.toULongLong() == quint64(expected);
    case QMetaType::Double: {
        // Numbers read from JSON may arrive as doubles; only a whole number counts.
        const double number = value.toDouble();
        return std::trunc(number) == number && number == double(expected);
    }
    default:
        return false;
    }
}

// Takes a QStringList as it is and a QVariantList only if each element is a text. An empty list
// yields an empty result, which differs from nothing.
std::optional<QStringList> stringList(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList();
    }
    if (value.typeId() != QMetaType::QVariantList) {
        return std::nullopt;
    }
    QStringList strings;
    for (const auto& element : value.toList()) {
        if (!isString(element)) {
            return std::nullopt;
        }
        strings.append(element.toString());
    }
    return strings;
}

} // namespace

QVariantMap VpnProviderConfiguration::providerConfiguration() {
    return QVariantMap{{stateReferenceKey, sharedKeychainReference},
                       {stateVersionKey, int(VpnPersistedState::currentVersion)}};
}

bool VpnProviderConfiguration::isSharedReference(const std::optional<QVariantMap>& dictionary) {
    if (!dictionary) {
        return false;
    }
    const QVariant reference = dictionary->value(stateReferenceKey);
    return isString(reference) && reference.toString() == sharedKeychainReference &&
           isInteger(dictionary->value(stateVersionKey), VpnPersistedState::currentVersion);
}

std::optional<VpnPersistedState>
VpnProviderConfiguration::legacyState(const std::optional<QVariantMap>& dictionary) {
    if (!dictionary || isSharedReference(dictionary)) {
        return std::nullopt;
    }
    const QVariant config = dictionary->value(kConfig);
    if (!isString(config) || config.toString().isEmpty()) {
        return std::nullopt;
    }
    QStringList fallbacks;
    // An empty "fallbacks" list still wins; "fallback" is read only when "fallbacks" is absent or
    // not a list of texts.
    if (auto list = stringList(dictionary->value(kFallbacks))) {
        fallbacks = *list;
    } else if (const QVariant single = dictionary->value(kFallback); isString(single)) {
        fallbacks = QStringList{single.toString()};
    }
    return VpnPersistedState(config.toString(), fallbacks);
}

bool VpnProviderConfiguration::hasLegacyInlineState(const std::optional<QVariantMap>& dictionary) {
    if (!dictionary) {
        return false;
    }
    // Looser than legacyState(): an empty config text counts, and so does a lone fallback or a
    // dictionary that also holds the shared reference.
    return isString(dictionary->value(kConfig)) || isString(dictionary->value(kFallback)) ||
           stringList(dictionary->value(kFallbacks)).has_value();
}

} // namespace tovani::tunnel_shared
