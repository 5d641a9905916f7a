/*
 * Parses a provider's answer once and reads typed values from the kept object, with a neutral
 * value in place of an error.
 */
#include "app-core/provider_reply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cmath>
#include <limits>

namespace tovani::app_core {

ProviderReply ProviderReply::parse(const std::optional<QByteArray>& bytes) {
    if (!bytes) {
        return ProviderReply({});
    }
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return ProviderReply({});
    }
    return ProviderReply(document.object());
}

bool ProviderReply::boolean(const QString& key) const {
    const auto value = object_.value(key);
    if (value.isBool()) {
        return value.toBool();
    }
    // Exactly 1 counts as true; 2 or 0.5 gives false.
    return value.isDouble() && value.toDouble() == 1.0;
}

qint64 ProviderReply::integer(const QString& key) const {
    const auto value = object_.value(key);
    if (value.isBool()) {
        return value.toBool() ? 1 : 0;
    }
    if (!value.isDouble()) {
        return 0;
    }
    const auto variant = value.toVariant();
    // Whole numbers Qt holds as 64-bit are taken directly: through a double, 9007199254740993
    // would become 9007199254740992.
    if (variant.typeId() == QMetaType::LongLong) {
        return variant.toLongLong();
    }
    const double number = std::trunc(value.toDouble());
    constexpr auto lowest = std::numeric_limits<qint64>::min();
    constexpr auto highest = std::numeric_limits<qint64>::max();
    if (number <= double(lowest)) {
        return lowest;
    }
    // As a double the highest value rounds up to 2^63, which no longer fits, so equality must be
    // caught here too; the cast below would be undefined for it.
    if (number >= double(highest)) {
        return highest;
    }
    return qint64(number);
}

QString ProviderReply::text(const QString& key) const {
    const auto value = object_.value(key);
    return value.isString() ? value.toString() : QString();
}

QList<QJsonObject> ProviderReply::objects(const QString& key) const {
    const auto value = object_.value(key);
    if (!value.isArray()) {
        return {};
    }
    QList<QJsonObject> result;
    for (const auto& element : value.toArray()) {
        if (!element.isObject()) {
            // Gives up the objects gathered so far, so a caller gets the complete list or none.
            return {};
        }
        result.append(element.toObject());
    }
    return result;
}

} // namespace tovani::app_core
