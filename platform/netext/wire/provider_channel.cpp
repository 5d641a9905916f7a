/*
 * Carries JSON frames over a local socket. Outgoing objects get a length header; incoming bytes
 * collect in a buffer until readFrames can cut whole frames from it and emit them. Every way of
 * ending meets in onDisconnected, whose flag stops further reading and sending.
 */
#include "platform/netext/wire/provider_channel.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include "platform/netext/netext_log.h"

namespace tovani::platform {

namespace {

constexpr qsizetype kHeaderSize = 4;

} // namespace

ProviderChannel::ProviderChannel(QLocalSocket* socket, QObject* parent)
    : QObject(parent), socket_(socket) {
    socket->setParent(this);
    peer_ = PeerCredentials::of(socket->socketDescriptor());
    connect(socket, &QLocalSocket::readyRead, this, &ProviderChannel::readFrames);
    connect(socket, &QLocalSocket::disconnected, this, &ProviderChannel::onDisconnected);
    // A socket that closed or received data before the connects above may not signal it again. The
    // calls are queued so that the creator can connect to this channel's signals first.
    if (socket->state() != QLocalSocket::ConnectedState) {
        QMetaObject::invokeMethod(this, &ProviderChannel::onDisconnected, Qt::QueuedConnection);
    } else if (socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &ProviderChannel::readFrames, Qt::QueuedConnection);
    }
}

bool ProviderChannel::isOpen() const {
    return !closed_ && socket_ && socket_->state() == QLocalSocket::ConnectedState;
}

bool ProviderChannel::send(const QJsonObject& frame) {
    if (!isOpen()) {
        return false;
    }
    const auto body = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    if (body.size() > maxFrameSize) {
        return false;
    }
    QByteArray header(kHeaderSize, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), header.data());
    socket_->write(header);
    socket_->write(body);
    return true;
}

void ProviderChannel::close() {
    if (socket_ && socket_->state() != QLocalSocket::UnconnectedState) {
        socket_->disconnectFromServer();
    } else {
        onDisconnected();
    }
}

void ProviderChannel::abort() {
    if (socket_) {
        socket_->abort();
    }
    onDisconnected();
}

void ProviderChannel::readFrames() {
    if (closed_ || !socket_) {
        return;
    }
    buffer_.append(socket_->readAll());
    // A frameReceived handler may delete this channel or close it, so both are tested before the
    // buffer is touched again.
    QPointer<ProviderChannel> alive(this);
    while (alive && !closed_ && buffer_.size() >= kHeaderSize) {
        const auto length = qFromBigEndian<quint32>(buffer_.constData());
        if (length > maxFrameSize) {
            qCWarning(lcNetext) << "provider channel: frame of" << length
                                << "bytes exceeds the limit; closing";
            abort();
            return;
        }
        // The rest of the frame has yet to arrive; the buffer is kept for the next readyRead.
        // {"type":"stop"} is 15 bytes, so its frame needs 19 in the buffer.
        if (buffer_.size() < kHeaderSize + qsizetype(length)) {
            return;
        }
        QJsonParseError error{};
        const auto document =
            QJsonDocument::fromJson(buffer_.mid(kHeaderSize, qsizetype(length)), &error);
        // Removed before emitting, so a handler that causes another read does not meet the same
        // frame twice.
        buffer_.remove(0, kHeaderSize + qsizetype(length));
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qCWarning(lcNetext) << "provider channel: malformed frame; closing";
            abort();
            return;
        }
        emit frameReceived(document.object());
    }
}

void ProviderChannel::onDisconnected() {
    if (closed_) {
        return;
    }
    // Set before emitting: abort can get here twice, through the socket's own signal and its
    // direct call, and the second call must do nothing.
    closed_ = true;
    buffer_.clear();
    emit closed();
}

} // namespace tovani::platform
