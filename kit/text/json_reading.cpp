/*
 * Turns JSON values into optional C++ values, so that a caller can tell an unfit value from a real
 * 0, false or empty text. The readers keep no state, and each looks at one value only.
 */
#include "kit/text/json_reading.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cmath>
#include <limits>

namespace tovani::kit {

std::optional<QJsonObject> parseJSONObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // An array at the top level parses without error, hence the second test.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

std::optional<QString> readText(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<qint64> readInteger(const QJsonValue& value) {
    if (value.isBool()) {
        return value.toBool() ? 1 : 0;
    }
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // Integers the parser kept exactly come back exactly.
    const QVariant exact = value.toVariant();
    if (exact.typeId() == QMetaType::LongLong) {
        return exact.toLongLong();
    }
    // Cut before the range tests, so 2.9 gives 2 and -2.9 gives -2.
    const double number = std::trunc(value.toDouble());
    // 2^63 is the first double above the range; -2^63 itself is inside it.
    constexpr double upper = 9223372036854775808.0;
    // NaN compares false with both limits and would reach the cast, which is undefined for it.
    if (std::isnan(number)) {
        return std::nullopt;
    }
    // 2^63 itself must stop here, as it does not fit in qint64.
    if (number >= upper) {
        return std::numeric_limits<qint64>::max();
    }
    if (number < -upper) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(number);
}

std::optional<double> readDouble(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    return value.toDouble();
}

std::optional<bool> readBool(const QJsonValue& value) {
    if (value.isBool()) {
        return value.toBool();
    }
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == 0) {
            return false;
        }
        // Numbers such as 2 or 0.5 fall through and give nothing rather than true.
        if (number == 1) {
            return true;
        }
    }
    return std::nullopt;
}

} // namespace tovani::kit
