/*
 * Runs the HTTP server and decides what each request gets. Qt hands a request to Server, which
 * copies it into a plain record, wraps the connection in an Exchange and calls handle(). That
 * records the request, asks answerFor() for an answer and then delivers it at once, after a timer,
 * or not at all. Queued answers win over scripted ones, and those over registered handlers.
 * Delayed exchanges live in their timer's callback and hanging ones in held_, and both are counted
 * as waiting.
 */
#include "dev/dev_backend.h"
#include "platform/runtime/quiet_categories.h"
#include "platform/runtime/real_clock.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

#include <algorithm>

namespace tovani::dev {

namespace {

QByteArray methodText(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    default:
        return "UNKNOWN";
    }
}

RecordedRequest record(const QHttpServerRequest& request) {
    RecordedRequest recorded;
    recorded.method = methodText(request.method());
    recorded.path = request.url().path();
    // Query items are stored decoded, so handlers compare plain text and must not decode a second
    // time.
    for (const auto& [name, value] : request.query().queryItems(QUrl::FullyDecoded)) {
        recorded.query.append({name, value});
    }
    for (const auto& [name, value] : request.headers()) {
        recorded.headers.append({name, value});
    }
    recorded.body = request.body();
    return recorded;
}

QByteArray reasonPhrase(int status) {
    const auto meta = QMetaEnum::fromType<QHttpServerResponder::StatusCode>();
    // Uses the enum's own name, so 404 becomes "NotFound" without a space; a number the enum lacks
    // becomes "Status".
    const char* key = meta.valueToKey(status);
    return key ? QByteArray(key) : QByteArray("Status");
}

} // namespace

// A request waiting for its answer. The socket belongs to the HTTP server and
// goes away when the client disconnects, so it is checked before each write.
class DevBackend::Exchange {
public:
    explicit Exchange(QHttpServerResponder&& responder)
        : responder_(std::move(responder)), socket_(responder_.socket()) {}

    bool isOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

    void respond(const Answer& answer) {
        if (!isOpen()) {
            return;
        }
        // The status line is written here so any status, known to Qt or not, can be scripted.
        socket_->write("HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                       reasonPhrase(answer.status) + "\r\n");
        for (const auto& [name, value] : answer.headers) {
            responder_.writeHeader(name, value);
        }
        responder_.writeHeader("Content-Length", QByteArray::number(answer.body.size()));
        responder_.writeBody(answer.body);
    }

    void close() {
        if (socket_) {
            // Drops the connection at once, without waiting for unsent data, so the client sees a
            // failure and not an empty answer.
            socket_->abort();
        }
    }

private:
    QHttpServerResponder responder_;
    QPointer<QTcpSocket> socket_;
};

class DevBackend::Server : public QAbstractHttpServer {
public:
    explicit Server(DevBackend* backend) : backend_(backend) {}

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        backend_->handle(record(request),
                         std::make_shared<Exchange>(makeResponder(request, socket)));
        // True tells Qt the request is taken, even when the answer comes later or never. Unknown
        // paths are therefore answered by answerFor() and not by missingHandler().
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    DevBackend* backend_;
};

DevBackend::DevBackend(platform::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), server_(std::make_unique<Server>(this)) {
    // The server's debug lines carry each request's address and headers: a
    // sign-in's state and PKCE challenge, every bearer token.
    platform::keepDebugOff(QByteArrayLiteral("qt.httpserver"));
}

DevBackend::DevBackend(QObject* parent) : DevBackend(platform::RealClock::shared(), parent) {}

DevBackend::~DevBackend() = default;

void DevBackend::useTls(const QSslConfiguration& configuration) {
#if QT_CONFIG(ssl)
    // tls_ is set along with the server's setup, so that baseUrl() names the scheme that is really
    // served.
    server_->sslSetup(configuration);
    tls_ = true;
#else
    Q_UNUSED(configuration);
#endif
}

bool DevBackend::listen(quint16 port) {
    // Keeps the port actually bound, which matters when 0 was asked for; a result of 0 means that
    // listening failed.
    port_ = server_->listen(QHostAddress::LocalHost, port);
    return port_ != 0;
}

quint16 DevBackend::port() const {
    return port_;
}

QUrl DevBackend::baseUrl() const {
    QUrl url;
    url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port_);
    return url;
}

void DevBackend::route(const QByteArray& method, const QString& path, Handler handler) {
    // Methods are stored in upper case to match methodText(), so "get" and "GET" name the same
    // route.
    routes_[path][method.toUpper()] = std::move(handler);
}

void DevBackend::unroute(const QByteArray& method, const QString& path) {
    if (auto methods = routes_.find(path); methods != routes_.end()) {
        methods->remove(method.toUpper());
        // A path left without methods is removed, so that later requests get 404; an empty entry
        // would make answerFor() say 405.
        if (methods->isEmpty()) {
            routes_.erase(methods);
        }
    }
}

void DevBackend::script(const QString& path, Answer answer) {
    scripts_[path] = std::move(answer);
}

void DevBackend::enqueue(const QString& path, Answer answer) {
    queued_[path].push_back(std::move(answer));
}

void DevBackend::clearScripts() {
    // Registered handlers stay, so a path goes back to its route, or to 404 if it has none.
    scripts_.clear();
    queued_.clear();
}

QList<RecordedRequest> DevBackend::requests(const QString& path) const {
    QList<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

void DevBackend::clearRequests() {
    requests_.clear();
}

Answer DevBackend::answerFor(const RecordedRequest& request) {
    // A used-up queue stays in the map as an empty entry, hence the second test before front().
    if (auto queue = queued_.find(request.path); queue != queued_.end() && !queue->empty()) {
        Answer answer = std::move(queue->front());
        queue->pop_front();
        return answer;
    }
    if (auto scripted = scripts_.constFind(request.path); scripted != scripts_.constEnd()) {
        return *scripted;
    }
    const auto methods = routes_.constFind(request.path);
    if (methods == routes_.constEnd()) {
        return Answer::json(404, {{"error", "not_found"}});
    }
    const auto handler = methods->constFind(request.method);
    if (handler == methods->constEnd()) {
        return Answer::json(405, {{"error", "method_not_allowed"}});
    }
    return (*handler)(request);
}

void DevBackend::handle(RecordedRequest request, const std::shared_ptr<Exchange>& exchange) {
    // Recorded before the answer is chosen, so a handler or a slot that looks at requests()
    // already finds this one.
    requests_.append(request);
    emit requestReceived(request);
    const Answer answer = answerFor(request);
    if (answer.kind == Answer::Kind::hang) {
        // Exchanges whose client has left are dropped here, each time another one is held, which
        // keeps the list from growing over a long run.
        held_.removeIf([](const auto& held) { return !held->isOpen(); });
        held_.append(exchange);
        return;
    }
    if (answer.delay.count() <= 0) {
        deliver(exchange, answer);
        return;
    }
    const quint64 id = nextTimerId_++;
    // The callback shares ownership of the exchange, so the connection can still be answered after
    // handle() has returned. The map entry goes only after delivery, and until then
    // waitingAnswers() counts it.
    timers_[id] = clock_.schedule(answer.delay, [this, id, exchange, answer] {
        deliver(exchange, answer);
        timers_.erase(id);
    });
}

int DevBackend::waitingAnswers() const {
    const auto open =
        std::count_if(held_.begin(), held_.end(), [](const auto& held) { return held->isOpen(); });
    // Two running delays and three held exchanges, one of them disconnected, give 4. A delay
    // counts until its timer fires, whether or not the client is still there.
    return int(timers_.size() + open);
}

void DevBackend::deliver(const std::shared_ptr<Exchange>& exchange, const Answer& answer) {
    if (answer.kind == Answer::Kind::closeConnection) {
        exchange->close();
    } else {
        exchange->respond(answer);
    }
}

} // namespace tovani::dev
