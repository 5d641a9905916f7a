#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "dev/answer.h"
#include "dev/recorded_request.h"
#include "platform/runtime/clock.h"

QT_BEGIN_NAMESPACE
class QSslConfiguration;
QT_END_NAMESPACE

namespace tovani::dev {

// An HTTP server on 127.0.0.1 that answers through routes registered by method
// and path, lets a test script the answer of any path, and records every
// request it receives. Several backends in one process are several ports.
class DevBackend : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Answer(const RecordedRequest&)>;

    // Delays run on `clock`; tests pass a virtual one.
    explicit DevBackend(platform::Clock& clock, QObject* parent = nullptr);
    explicit DevBackend(QObject* parent = nullptr);
    ~DevBackend() override;

    // Serves HTTPS with `configuration` (certificate and key) instead of HTTP;
    // call before listen().
    void useTls(const QSslConfiguration& configuration);
    // Listens on 127.0.0.1; port 0 picks a free one. False when the port is taken.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:<port>" (https with TLS), without a trailing slash.
    QUrl baseUrl() const;

    // Answers `method` requests on `path` ("/api/sub") with `handler`. A
    // later registration of the same method and path replaces the earlier one.
    void route(const QByteArray& method, const QString& path, Handler handler);
    void unroute(const QByteArray& method, const QString& path);

    // Every request on `path`, whatever its method, gets `answer` until cleared.
    void script(const QString& path, Answer answer);
    // The next request on `path` gets `answer`; queued answers go first, in order.
    void enqueue(const QString& path, Answer answer);
    void clearScripts();

    const QList<RecordedRequest>& requests() const { return requests_; }
    QList<RecordedRequest> requests(const QString& path) const;
    void clearRequests();
    // Requests received and not yet answered: waiting out a delay or kept hanging.
    int waitingAnswers() const;

signals:
    void requestReceived(const tovani::dev::RecordedRequest& request);

private:
    class Server;
    class Exchange;
    Answer answerFor(const RecordedRequest& request);
    void handle(RecordedRequest request, const std::shared_ptr<Exchange>& exchange);
    void deliver(const std::shared_ptr<Exchange>& exchange, const Answer& answer);

    platform::Clock& clock_;
    std::unique_ptr<Server> server_;
    quint16 port_ = 0;
    bool tls_ = false;
    QHash<QString, QHash<QByteArray, Handler>> routes_;
    QHash<QString, Answer> scripts_;
    QHash<QString, std::deque<Answer>> queued_;
    QList<RecordedRequest> requests_;
    QList<std::shared_ptr<Exchange>> held_;
    quint64 nextTimerId_ = 0;
    std::map<quint64, std::unique_ptr<platform::TimerHandle>> timers_;
};

} // namespace tovani::dev
