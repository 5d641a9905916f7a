#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <chrono>
#include <utility>

namespace tovani::dev {

// What the backend does with one request: answer it (after an optional delay),
// drop the connection without an answer, or keep it waiting until the client
// gives up.
struct Answer {
    enum class Kind { respond, closeConnection, hang };

    Kind kind = Kind::respond;
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds delay{0};

    static Answer json(int status, const QJsonObject& object,
                       QList<std::pair<QByteArray, QByteArray>> headers = {});
    static Answer text(int status, QByteArray body,
                       QList<std::pair<QByteArray, QByteArray>> headers = {});
    static Answer empty(int status, QList<std::pair<QByteArray, QByteArray>> headers = {});
    static Answer closeConnection();
    static Answer hang();

    Answer after(std::chrono::milliseconds wait) const;
};

} // namespace tovani::dev
