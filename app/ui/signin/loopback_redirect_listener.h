#pragma once

#include <QAbstractOAuthReplyHandler>
#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

namespace tovani::ui {

// Where the browser returns from the sign-in page: an HTTP listener on
// 127.0.0.1 only, on a free port. It accepts GET on its redirect path with
// the `state` it was told to expect and then stops listening; other paths
// get 404, other methods 405, a redirect with another state or a malformed
// request 400, and each connection one answer. Any local program can reach
// the port, so everything it holds is bounded: a request's size, the time a
// connection may take to send it, the number of connections, the connections
// taken in one turn of the event loop, and a pause instead of a retry loop
// when a connection cannot be taken and none held can make room for it. It
// also reads the token answer of the authorization flow that uses it.
class LoopbackRedirectListener : public QAbstractOAuthReplyHandler {
    Q_OBJECT
public:
    static constexpr auto kRedirectPath = "/callback";
    // The redirect's request line is well under 1 KiB, but the browser adds
    // its headers, among them any cookies other local servers set for
    // 127.0.0.1 (cookies ignore ports): the 16 KiB that common HTTP servers
    // allow for a request's head. A longer one gets 431.
    static constexpr qint64 kMaxRequestBytes = 16 * 1024;
    // A browser uses one or two. At the limit, or when the process has no
    // descriptor left, one is closed to make room: the oldest that has sent
    // nothing, else the oldest whose part of a request is read; one whose
    // request is still unread is never closed for a newer one, which then
    // waits in the system's queue.
    static constexpr int kMaxConnections = 8;
    // Connections taken from the system in one turn of the event loop; the
    // rest wait in its queue, so a crowd that reconnects as fast as it can
    // still leaves the loop its turns for the connections held. Those taken
    // join the held ones on the next turn.
    static constexpr int kAcceptsPerTurn = 4;
    // A browser sends its request as soon as it connects; a connection
    // without a whole request after this long is closed.
    static constexpr std::chrono::seconds kRequestTime{5};
    // How long accepting pauses when a connection cannot be taken for lack
    // of memory, or of descriptors while none held can be closed.
    static constexpr std::chrono::milliseconds kAcceptPause{500};

    explicit LoopbackRedirectListener(platform::Clock& clock, QObject* parent = nullptr);
    ~LoopbackRedirectListener() override;

    // False when no port on 127.0.0.1 could be had.
    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    // Refuses new connections from now on and closes the open ones.
    void stopListening();
    void setExpectedState(const QString& state) { expectedState_ = state; }

    // "http://127.0.0.1:<port>/callback".
    QString callback() const override;
    void networkReplyFinished(QNetworkReply* reply) override;

signals:
    // The token answer: its ID token, or nothing when it had none or the
    // request failed.
    void tokenAnswerReceived(const std::optional<QString>& idToken);

private:
    struct Connection {
        QTcpSocket* socket;
        std::unique_ptr<platform::TimerHandle> deadline;
    };
    struct Answer {
        int status;
        QByteArray body;
    };

    // Takes up to kAcceptsPerTurn connections from the system's queue.
    void takeConnections();
    // Keeps a connection taken from the system until it is answered or its time is up.
    void hold(int descriptor);
    // Accepting is on unless paused or waiting for room.
    void updateAccepting();
    // A held connection went or read its request: a waiting one may be taken.
    void roomMayBeFree();
    // Closes one held connection to make room; false when every one has a
    // request still to be read.
    bool makeRoom();
    // Says that accept() failed with `error`, once until a connection is
    // taken at the first try again.
    void reportFailure(int error);
    // Stops taking connections for kAcceptPause.
    void pauseAccepting();
    void readRequest(QTcpSocket* socket);
    // What a whole request head gets, and the redirect's values when it is the one expected.
    Answer answerTo(const QByteArray& head, std::optional<QVariantMap>& redirect) const;
    void reply(QTcpSocket* socket, const Answer& answer);
    void close(QTcpSocket* socket);

    platform::Clock& clock_;
    QTcpServer* server_ = nullptr;
    // Fires while the system's queue holds a connection; none once stopped.
    QSocketNotifier* acceptNotifier_ = nullptr;
    quint16 port_ = 0;
    QString expectedState_;
    // Oldest first.
    std::list<Connection> connections_;
    bool waitingForRoom_ = false;
    // A failure to take a connection was reported.
    bool failing_ = false;
    std::unique_ptr<platform::TimerHandle> acceptPause_;
};

} // namespace tovani::ui
