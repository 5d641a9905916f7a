#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>

#include <optional>

#include "platform/os/peer_credentials.h"

namespace tovani::platform {

// The wire between the app's VPN layer and the tunnel provider program: JSON
// objects, each sent as a 4-byte big-endian length and its compact text. A
// frame above the size limit, or one that is not a JSON object, ends the
// connection instead of being read.
class ProviderChannel final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxFrameSize = 16 * 1024 * 1024;

    // Takes ownership of a connected socket.
    explicit ProviderChannel(QLocalSocket* socket, QObject* parent = nullptr);

    // The peer's credentials, read when the channel was made.
    std::optional<PeerCredentials> peer() const { return peer_; }
    bool isOpen() const;

    // False when the frame is too large or the connection is closed.
    bool send(const QJsonObject& frame);
    // Closes after writing what is pending; `closed` follows.
    void close();
    // Closes at once, dropping what is pending.
    void abort();

signals:
    void frameReceived(const QJsonObject& frame);
    // Emitted once, when the connection ends for any reason.
    void closed();

private:
    void readFrames();
    void onDisconnected();

    QPointer<QLocalSocket> socket_;
    std::optional<PeerCredentials> peer_;
    QByteArray buffer_;
    bool closed_ = false;
};

} // namespace tovani::platform
