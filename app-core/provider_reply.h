#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tovani::app_core {

// A provider's answer to a message, read leniently: a missing, unreadable or
// non-object answer reads like an empty object, and a key that is missing or
// of another type gives false, zero, the empty text or an empty list.
class ProviderReply {
public:
    static ProviderReply parse(const std::optional<QByteArray>& bytes);

    // JSON true or false, or the number 1 or 0.
    bool boolean(const QString& key) const;
    // A number through its integer value: true is 1, false 0, a fraction is cut
    // toward zero (clamped to the 64-bit range).
    qint64 integer(const QString& key) const;
    QString text(const QString& key) const;
    // An array whose every element is an object; one element of another kind empties it.
    QList<QJsonObject> objects(const QString& key) const;

private:
    explicit ProviderReply(QJsonObject object) : object_(std::move(object)) {}

    QJsonObject object_;
};

} // namespace tovani::app_core
