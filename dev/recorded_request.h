#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tovani::dev {

// One request as the backend received it.
struct RecordedRequest {
    QByteArray method;
    // The URL path, with its leading slash ("/api/sub").
    QString path;
    // Query items in the order they were sent, percent-decoded.
    QList<std::pair<QString, QString>> query;
    // Header fields as sent, names in the sender's case.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header field named `name`, compared without case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The first query item named `name`.
    std::optional<QString> queryItem(QStringView name) const;
};

} // namespace tovani::dev
