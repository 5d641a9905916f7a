#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <optional>

// The reading rules every decoder of backend answers follows. Each reader gives
// nothing for a missing or mistyped value, so the decoder applies its default.
namespace tovani::kit {

// The top-level JSON object of `bytes`; nothing when the bytes are not JSON or
// the top level is not an object.
std::optional<QJsonObject> parseJSONObject(const QByteArray& bytes);

// A JSON string only; numbers and Booleans are not text.
std::optional<QString> readText(const QJsonValue& value);

// Any JSON number through its integer value, cut towards zero; a Boolean reads
// as 1 or 0; a string never. A number beyond the 64-bit range reads as the
// nearest end of that range.
std::optional<qint64> readInteger(const QJsonValue& value);

// Any JSON number through its double value.
std::optional<double> readDouble(const QJsonValue& value);

// A JSON Boolean, or a number equal to 0 or 1.
std::optional<bool> readBool(const QJsonValue& value);

// The same readers on a key of an object (a missing key gives nothing).
inline std::optional<QString> readText(const QJsonObject& object, QStringView key) {
    return readText(object.value(key));
}
inline std::optional<qint64> readInteger(const QJsonObject& object, QStringView key) {
    return readInteger(object.value(key));
}
inline std::optional<double> readDouble(const QJsonObject& object, QStringView key) {
    return readDouble(object.value(key));
}
inline std::optional<bool> readBool(const QJsonObject& object, QStringView key) {
    return readBool(object.value(key));
}

} // namespace tovani::kit
