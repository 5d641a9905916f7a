#include "app/ui/signin/loopback_redirect_listener.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tovani::ui {

namespace {

Q_LOGGING_CATEGORY(lcSignIn, "ui.signin")

const QString kStateKey = QStringLiteral("state");

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return QByteArrayLiteral("OK");
    case 400:
        return QByteArrayLiteral("Bad Request");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 405:
        return QByteArrayLiteral("Method Not Allowed");
    case 431:
        return QByteArrayLiteral("Request Header Fields Too Large");
    default:
        return QByteArrayLiteral("Error");
    }
}

// How far a held connection has come, in the order they are kept.
enum class Progress {
    // Nothing sent.
    idle,
    // What it sent is read and is not yet a whole request.
    partial,
    // The system holds bytes it sent that are not read yet: maybe the whole
    // redirect, answered on this turn of the loop.
    unread,
};

Progress progressOf(QTcpSocket& socket) {
    int queued = 0;
    if (::ioctl(int(socket.socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0) {
        return Progress::unread;
    }
    return socket.bytesAvailable() > 0 ? Progress::partial : Progress::idle;
}

// Whether a connection waits in the queue of the `listening` socket.
bool queueHolds(int listening) {
    pollfd queue{listening, POLLIN, 0};
    return ::poll(&queue, 1, 0) == 1 && (queue.revents & POLLIN) != 0;
}

// Whether accept() failing with `error` leaves the listener able to go on
// at once: the queue is empty, or one connection went before it was taken.
bool acceptCanGoOn(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

// Whether accept() failing with `error` is for want of a descriptor, which
// closing a held connection gives back.
bool lacksDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

} // namespace

LoopbackRedirectListener::LoopbackRedirectListener(platform::Clock& clock, QObject* parent)
    : QAbstractOAuthReplyHandler(parent), clock_(clock), server_(new QTcpServer(this)) {
    // A connection the system's queue has no room for is dropped before it
    // is made, and its sender tries again only a second or more later: with
    // the longest queue the system allows, a burst of other programs'
    // connections leaves the browser's its place in line.
    server_->setListenBacklogSize(SOMAXCONN);
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        return;
    }
    port_ = server_->serverPort();
    // The listener takes connections itself: Qt's own accept loop runs for as
    // long as connections come, and once any accept() of the socket has found
    // the queue empty it reports a later lack of descriptors as a temporary
    // error, which it retries as fast as the loop turns.
    server_->pauseAccepting();
    acceptNotifier_ = new QSocketNotifier(server_->socketDescriptor(), QSocketNotifier::Read, this);
    connect(acceptNotifier_, &QSocketNotifier::activated, this,
            &LoopbackRedirectListener::takeConnections);
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    stopListening();
}

bool LoopbackRedirectListener::isListening() const {
    return server_->isListening();
}

QHostAddress LoopbackRedirectListener::address() const {
    return server_->serverAddress();
}

quint16 LoopbackRedirectListener::port() const {
    return port_;
}

void LoopbackRedirectListener::stopListening() {
    delete acceptNotifier_;
    acceptNotifier_ = nullptr;
    server_->close();
    acceptPause_.reset();
    expectedState_.clear();
    while (!connections_.empty()) {
        close(connections_.front().socket);
    }
}

QString LoopbackRedirectListener::callback() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(kRedirectPath));
}

void LoopbackRedirectListener::takeConnections() {
    const int listening = int(server_->socketDescriptor());
    // The last try failed for want of a descriptor and room was made since.
    bool retrying = false;
    for (int taken = 0; taken < kAcceptsPerTurn;) {
        int error = 0;
        if (int(connections_.size()) < kMaxConnections) {
            const int descriptor =
                ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0) {
                // Taken at the first try: whatever kept connections out is over.
                if (!retrying) {
                    failing_ = false;
                }
                retrying = false;
                hold(descriptor);
                ++taken;
                continue;
            }
            error = errno;
            if (acceptCanGoOn(error)) {
                return;
            }
        }
        // No room: every slot is taken, or every descriptor. Room is made
        // only for a connection that is there to take.
        if (!queueHolds(listening)) {
            return;
        }
        if (error != 0) {
            reportFailure(error);
        }
        if ((error == 0 || lacksDescriptors(error)) && makeRoom()) {
            retrying = error != 0;
            continue;
        }
        if (error == 0) {
            // Every one held has a request to read: the next waits in the
            // system's queue until one of them is done.
            waitingForRoom_ = true;
            updateAccepting();
        } else {
            pauseAccepting();
        }
        return;
    }
    // The rest wait for the next turn of the loop: the notifier fires again
    // while the queue holds any.
}

void LoopbackRedirectListener::hold(int descriptor) {
    auto* socket = new QTcpSocket(this);
    // Qt reads no more from the system than this, so an endless request
    // holds no more than the limit.
    socket->setReadBufferSize(kMaxRequestBytes);
    socket->setSocketDescriptor(descriptor);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { close(socket); });
    connections_.push_back(
        {socket, clock_.schedule(kRequestTime, [this, socket] { close(socket); })});
}

void LoopbackRedirectListener::updateAccepting() {
    if (acceptNotifier_) {
        acceptNotifier_->setEnabled(!acceptPause_ && !waitingForRoom_);
    }
}

void LoopbackRedirectListener::roomMayBeFree() {
    if (waitingForRoom_) {
        waitingForRoom_ = false;
        updateAccepting();
    }
}

bool LoopbackRedirectListener::makeRoom() {
    auto chosen = connections_.end();
    Progress chosenProgress = Progress::unread;
    for (auto held = connections_.begin(); held != connections_.end(); ++held) {
        const Progress progress = progressOf(*held->socket);
        if (progress < chosenProgress) {
            chosen = held;
            chosenProgress = progress;
        }
    }
    if (chosen == connections_.end()) {
        return false;
    }
    close(chosen->socket);
    return true;
}

void LoopbackRedirectListener::reportFailure(int error) {
    if (failing_) {
        return;
    }
    failing_ = true;
    qCWarning(lcSignIn).nospace() << "the sign-in listener cannot take a connection ("
                                  << std::strerror(error) << "); it "
                                  << (lacksDescriptors(error)
                                          ? "closes one it holds to make room, else it "
                                          : "")
                                  << "tries again in " << kAcceptPause.count() << " ms";
}

void LoopbackRedirectListener::pauseAccepting() {
    // Trying again at once would only fail again, as fast as the loop turns.
    acceptPause_ = clock_.schedule(kAcceptPause, [this] {
        acceptPause_.reset();
        updateAccepting();
    });
    updateAccepting();
}

void LoopbackRedirectListener::readRequest(QTcpSocket* socket) {
    if (socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    const QByteArray received = socket->peek(kMaxRequestBytes);
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) {
        if (received.size() >= kMaxRequestBytes) {
            reply(socket, {431, QByteArrayLiteral("Request too large.")});
        } else {
            // Read now, it may make room for a connection kept waiting.
            roomMayBeFree();
        }
        return;
    }
    std::optional<QVariantMap> redirect;
    const Answer answer = answerTo(received.left(end), redirect);
    reply(socket, answer);
    if (redirect) {
        stopListening();
        emit callbackReceived(*redirect);
    }
}

LoopbackRedirectListener::Answer
LoopbackRedirectListener::answerTo(const QByteArray& head,
                                   std::optional<QVariantMap>& redirect) const {
    const Answer malformed{400, QByteArrayLiteral("Malformed request.")};
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> parts = head.left(lineEnd < 0 ? head.size() : lineEnd).split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.") || !parts[1].startsWith('/')) {
        return malformed;
    }
    const QUrl url = QUrl::fromEncoded(parts[1], QUrl::StrictMode);
    if (!url.isValid()) {
        return malformed;
    }
    if (url.path() != QLatin1String(kRedirectPath)) {
        return {404, QByteArrayLiteral("Not found.")};
    }
    if (parts[0] != "GET") {
        return {405, QByteArrayLiteral("Only GET is served here.")};
    }
    const QUrlQuery query(url);
    // Only the browser coming back from our own request may end the attempt.
    if (expectedState_.isEmpty() ||
        query.queryItemValue(kStateKey, QUrl::FullyDecoded) != expectedState_) {
        return {400, QByteArrayLiteral("Unknown sign-in request.")};
    }
    QVariantMap values;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        values.insert(key, value);
    }
    redirect = std::move(values);
    return {200, QByteArrayLiteral("You can close this page and return to Tovani.")};
}

void LoopbackRedirectListener::reply(QTcpSocket* socket, const Answer& answer) {
    socket->disconnect(this);
    socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(answer.body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + answer.body);
    // The answer is small: it goes to the system now, and the socket with it.
    socket->flush();
    close(socket);
}

void LoopbackRedirectListener::close(QTcpSocket* socket) {
    socket->disconnect(this);
    connections_.remove_if([socket](const Connection& held) { return held.socket == socket; });
    socket->abort();
    socket->deleteLater();
    roomMayBeFree();
}

void LoopbackRedirectListener::networkReplyFinished(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::optional<QString> idToken;
    if (reply->error() == QNetworkReply::NoError && status == 200) {
        const QJsonValue value =
            QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("id_token"));
        if (value.isString() && !value.toString().isEmpty()) {
            idToken = value.toString();
        }
    }
    reply->deleteLater();
    emit tokenAnswerReceived(idToken);
}

} // namespace tovani::ui
