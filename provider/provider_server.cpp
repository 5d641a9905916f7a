/*
 * Puts the tunnel provider behind a local socket: clients send start, stop and message frames, and
 * get replies and a state frame on each status change. One provider serves one tunnel, so the
 * disconnected status leads to finish(), which sends the last state and closes the clients, and
 * then to done(), which emits finished. That last signal is held back while the removal of the
 * kept state is still waiting for the keychain.
 */
#include "provider/provider_server.h"

#include <QFile>
#include <QLocalSocket>

#include "platform/runtime/async.h"
#include "platform/os/peer_credentials.h"
#include "platform/netext/wire/provider_frames.h"
#include "provider/provider_log.h"

namespace tovani::provider {

namespace frames = platform::provider_frames;
using namespace std::chrono_literals;
using platform::ProviderChannel;
using platform::VpnStatus;

namespace {

// How long clients get to read the last status before the provider exits.
constexpr platform::Millis kFlushGrace = 2s;
// The longest that listen() blocks on an existing socket file before it takes the file for a
// leftover.
constexpr int kProbeTimeoutMs = 500;

} // namespace

ProviderServer::ProviderServer(PacketTunnelProvider& provider, uint allowedUserId,
                               platform::Clock& clock, QObject* parent)
    : QObject(parent), provider_(provider), allowedUserId_(allowedUserId), clock_(clock) {
    // Takes effect only when set before listen(). It limits the socket to the user it belongs to,
    // and each connection's user id is checked as well.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &ProviderServer::onNewConnection);
    connect(&provider_, &PacketTunnelProvider::statusChanged, this,
            &ProviderServer::onStatusChanged);
}

bool ProviderServer::listen(const QString& socketPath, QString* error) {
    // A socket file may belong to a live provider or be left from one that crashed. Only a
    // connection attempt tells them apart, and a leftover has to be removed or listen() fails
    // because the name is taken.
    if (QFile::exists(socketPath)) {
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        if (probe.waitForConnected(kProbeTimeoutMs)) {
            if (error) {
                *error = QStringLiteral("another tunnel provider is running at %1").arg(socketPath);
            }
            return false;
        }
        QLocalServer::removeServer(socketPath);
    }
    if (!server_.listen(socketPath)) {
        if (error) {
            *error = server_.errorString();
        }
        return false;
    }
    // Ends a provider that nobody gives a start to, so it does not stay behind when its client
    // went away. The stop leads straight to disconnected, as no engine has to be stopped first.
    startTimer_ = clock_.schedule(startDeadline, [this] {
        if (!provider_.hasStarted()) {
            provider_.stopTunnel(QStringLiteral("no start options came"));
        }
    });
    return true;
}

void ProviderServer::onNewConnection() {
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (auto* socket = server_.nextPendingConnection()) {
        const auto peer = platform::PeerCredentials::of(socket->socketDescriptor());
        if (!peer || peer->uid != allowedUserId_) {
            qCWarning(lcProvider) << "refused a connection of another user"
                                  << (peer ? qint64(peer->uid) : -1);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* client = new ProviderChannel(socket, this);
        clients_.append(client);
        connect(client, &ProviderChannel::frameReceived, this,
                [this, client](const QJsonObject& frame) { onFrame(client, frame); });
        // The channel is still emitting its signal here, hence deleteLater() rather than delete.
        // During the finish, the last client to leave ends the wait before the grace time is over.
        connect(client, &ProviderChannel::closed, this, [this, client] {
            clients_.removeAll(client);
            client->deleteLater();
            if (finishing_ && clients_.isEmpty()) {
                done();
            }
        });
        // A client that connects between two changes learns the current state at once instead of
        // waiting for the next one.
        client->send(stateFrame());
    }
}

void ProviderServer::onFrame(ProviderChannel* client, const QJsonObject& frame) {
    if (finishing_) {
        return;
    }
    const auto type = frame.value(frames::type).toString();
    if (type == frames::start) {
        // A frame without options gives an empty object, which the provider takes as a request to
        // resume the kept state.
        provider_.startTunnel(frame.value(frames::options).toObject());
    } else if (type == frames::stop) {
        provider_.stopByRequest();
    } else if (type == frames::message) {
        const auto id = frame.value(frames::id);
        const auto data =
            QByteArray::fromBase64Encoding(frame.value(frames::data).toString().toLatin1(),
                                           QByteArray::AbortOnBase64DecodingErrors);
        // A reply is matched to its message by the id, so without a numeric one there is nothing
        // to answer to.
        if (!id.isDouble()) {
            return;
        }
        // Data that is not valid base64 still gets a reply, one without data, so the client does
        // not wait for an answer in vain.
        if (!data) {
            client->send(QJsonObject{{frames::type, frames::reply}, {frames::id, id}});
            return;
        }
        platform::spawn(answer(QPointer<ProviderServer>(this), QPointer<ProviderChannel>(client),
                               id.toDouble(), *data));
    }
}

QCoro::Task<> ProviderServer::answer(QPointer<ProviderServer> self,
                                     QPointer<ProviderChannel> client, double id,
                                     QByteArray message) {
    const auto replied = co_await self->provider_.handleAppMessage(std::move(message));
    // The provider may take long to answer, a reload for instance, and the client can disconnect
    // in the meantime.
    if (!self || !client) {
        co_return;
    }
    QJsonObject frame{{frames::type, frames::reply}, {frames::id, id}};
    // A message the provider did not take gives a frame without data, while an empty confirmation,
    // {}, arrives as "e30=".
    if (replied) {
        frame.insert(frames::data, QString::fromLatin1(replied->toBase64()));
    }
    client->send(frame);
}

QJsonObject ProviderServer::stateFrame() const {
    QJsonObject frame{{frames::type, frames::state}, {frames::status, int(provider_.status())}};
    if (const auto date = provider_.connectedDate()) {
        frame.insert(frames::connectedDate, double(date->toMSecsSinceEpoch()));
    }
    // The reason is set before the tunnel has ended and may still grow during the tear-down, so it
    // is sent only with the final status. The fields below follow the same rule.
    if (provider_.status() == VpnStatus::disconnected && !provider_.reason().isEmpty()) {
        frame.insert(frames::reason, provider_.reason());
    }
    if (provider_.status() == VpnStatus::disconnected && provider_.endedByRequest()) {
        frame.insert(frames::requested, true);
    }
    if (const auto& left = provider_.leftBehind();
        left && provider_.status() == VpnStatus::disconnected) {
        frame.insert(
            frames::leftBehind,
            QJsonObject{{frames::what, left->what},
                        {frames::remedy, left->needsAdministrator ? frames::remedyAdministrator
                                                                  : frames::remedyReconnect}});
    }
    if (const auto& holder = provider_.refusedBy();
        holder && provider_.status() == VpnStatus::disconnected) {
        QJsonObject refusedBy{{frames::live, holder->live}};
        if (holder->user) {
            refusedBy.insert(frames::user, double(*holder->user));
        }
        frame.insert(frames::refusedBy, refusedBy);
    }
    return frame;
}

void ProviderServer::onStatusChanged() {
    // finish() sends the last state itself, as it also has to close the socket and the clients in
    // a fixed order.
    if (provider_.status() == VpnStatus::disconnected) {
        finish();
        return;
    }
    const auto frame = stateFrame();
    for (const auto& client : clients_) {
        if (client) {
            client->send(frame);
        }
    }
}

void ProviderServer::finish() {
    if (finishing_) {
        return;
    }
    finishing_ = true;
    startTimer_.reset();
    // A new provider may take the socket's name as soon as a client hears the end.
    server_.close();
    const auto frame = stateFrame();
    // Closing may drop a client from the list at once.
    const auto clients = clients_;
    // Walks the copy, because close() can run the closed handler at once, which changes clients_
    // and may already call done().
    for (const auto& client : clients) {
        if (client) {
            client->send(frame);
            client->close();
        }
    }
    if (clients_.isEmpty()) {
        done();
    } else {
        // A client that does not close its side holds the exit up for this time at most.
        flushTimer_ = clock_.schedule(kFlushGrace, [this] { done(); });
    }
}

void ProviderServer::done() {
    // Can be reached from finish(), from the last client's closed handler and from the timer; the
    // guard lets only the first one through.
    if (done_) {
        return;
    }
    done_ = true;
    flushTimer_.reset();
    if (provider_.isRemovingRunningState()) {
        // A process that left now would drop the removal, and the kept state
        // would outlive the stop.
        connect(&provider_, &PacketTunnelProvider::runningStateSettled, this,
                &ProviderServer::onRunningStateSettled);
        return;
    }
    // Queued, so that finished is emitted from the event loop and not in the middle of the status
    // change or closed handler that led here.
    QMetaObject::invokeMethod(this, &ProviderServer::finished, Qt::QueuedConnection);
}

void ProviderServer::onRunningStateSettled() {
    // The same signal also reports finished keeps, so it counts only once the removal itself has
    // been answered. Disconnecting then makes sure finished is emitted a single time.
    if (provider_.isRemovingRunningState()) {
        return;
    }
    disconnect(&provider_, &PacketTunnelProvider::runningStateSettled, this,
               &ProviderServer::onRunningStateSettled);
    QMetaObject::invokeMethod(this, &ProviderServer::finished, Qt::QueuedConnection);
}

} // namespace tovani::provider
