/*
 * Builds the values that tell the backend how to treat one request: the JSON and empty-body
 * builders both go through text(), which fills in status, body and headers.
 */
#include "dev/answer.h"

#include <QJsonDocument>

namespace tovani::dev {

Answer Answer::json(int status, const QJsonObject& object,
                    QList<std::pair<QByteArray, QByteArray>> headers) {
    headers.prepend({"Content-Type", "application/json"});
    return text(status, QJsonDocument(object).toJson(QJsonDocument::Compact), std::move(headers));
}

Answer Answer::text(int status, QByteArray body, QList<std::pair<QByteArray, QByteArray>> headers) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

Answer Answer::empty(int status, QList<std::pair<QByteArray, QByteArray>> headers) {
    return text(status, {}, std::move(headers));
}

Answer Answer::closeConnection() {
    Answer answer;
    answer.kind = Kind::closeConnection;
    return answer;
}

Answer Answer::hang() {
    Answer answer;
    answer.kind = Kind::hang;
    return answer;
}

// Works on a copy, so one answer can be reused with several waits. A second call replaces the
// wait: 100 ms followed by 50 ms gives 50 ms.
Answer Answer::after(std::chrono::milliseconds wait) const {
    Answer delayed = *this;
    delayed.delay = wait;
    return delayed;
}

} // namespace tovani::dev
