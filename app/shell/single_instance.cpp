/*
 * Lets the first process of a user listen on a local socket and later ones hand their start
 * arguments to it. claim() first tries forward() as a client, then listen() as the server, and its
 * answer tells the caller whether to go on or exit. On the serving side, accept() gathers what
 * each peer sends and reads it only once the peer has disconnected, then turns the lines into
 * signals. Both sides check the user id at the other end.
 */
#include "app/shell/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>

#include "platform/os/peer_credentials.h"
#include "platform/os/private_folder.h"

namespace tovani::app {

namespace {

Q_LOGGING_CATEGORY(lcInstance, "app.instance")

constexpr int kConnectTimeoutMs = 1000;
const auto kActivate = QByteArrayLiteral("activate");
const auto kOpenPrefix = QByteArrayLiteral("open ");

bool sameUser(const QLocalSocket& socket) {
    // Without readable credentials the peer counts as a stranger, so the check fails closed.
    const auto peer = platform::PeerCredentials::of(socket.socketDescriptor());
    return peer && peer->uid == platform::currentUserId();
}

// A URL text travels on one line; one with a line break cannot.
bool fitsOnOneLine(const QString& text) {
    return !text.contains(u'\n') && !text.contains(u'\r');
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("tovani"));
}

QString SingleInstance::socketPath() const {
    return QDir(folder_).filePath(QStringLiteral("app.sock"));
}

// forward() must come before listen(), which deletes the socket file: in the other order a running
// instance would lose its address.
SingleInstance::Role SingleInstance::claim(const QStringList& urls) {
    QString problem;
    if (!platform::ensurePrivateFolder(folder_, &problem)) {
        qCWarning(lcInstance) << "No private folder for the single-instance socket:" << problem;
        return Role::alone;
    }
    // Two launches at once: the loser of the listen race forwards to the winner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (forward(urls)) {
            return Role::forwarded;
        }
        if (listen()) {
            return Role::primary;
        }
    }
    qCWarning(lcInstance) << "Cannot listen on" << socketPath() << server_.errorString();
    return Role::alone;
}

bool SingleInstance::forward(const QStringList& urls) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    if (!sameUser(socket)) {
        qCWarning(lcInstance) << "The single-instance socket belongs to another user; ignored";
        return false;
    }
    // For one URL "a" the message is "activate\nopen a\n"; a launch without URLs still sends the
    // first line.
    QByteArray message = kActivate + '\n';
    for (const auto& url : urls) {
        if (fitsOnOneLine(url)) {
            message += kOpenPrefix + url.toUtf8() + '\n';
        }
    }
    socket.write(message);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) {
        return false;
    }
    // The receiver acts on the disconnect, not on the bytes, so closing is what completes the
    // message.
    socket.disconnectFromServer();
    // The close may already be complete; waiting makes sense only for a socket still closing.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(kConnectTimeoutMs);
    }
    return true;
}

bool SingleInstance::listen() {
    // Nobody answered: a socket file left there is stale.
    QLocalServer::removeServer(socketPath());
    return server_.listen(socketPath());
}

void SingleInstance::accept() {
    // One newConnection signal may stand for several queued connections, so the queue is drained
    // until it gives null.
    while (auto* socket = server_.nextPendingConnection()) {
        if (!sameUser(*socket)) {
            qCWarning(lcInstance) << "Refused a connection from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Shared by both handlers below, as a message may arrive in several pieces.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
            buffer->append(socket->readAll());
            // Counts the whole message so far, not one read: 65536 bytes still pass, 65537 do not.
            if (buffer->size() > maxMessageSize) {
                qCWarning(lcInstance) << "A launch message was too long; dropped";
                buffer->clear();
                socket->abort();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            // Takes bytes that no readyRead delivered, hence the second size check below.
            buffer->append(socket->readAll());
            socket->deleteLater();
            if (buffer->size() > maxMessageSize) {
                return;
            }
            // The final line break leaves an empty last piece, which is skipped without a log
            // entry.
            for (const auto& line : buffer->split('\n')) {
                if (line == kActivate) {
                    emit activateRequested();
                } else if (line.startsWith(kOpenPrefix)) {
                    emit urlReceived(QString::fromUtf8(line.mid(kOpenPrefix.size())));
                } else if (!line.isEmpty()) {
                    qCDebug(lcInstance) << "Ignored a launch message line it does not know";
                }
            }
        });
    }
}

} // namespace tovani::app
