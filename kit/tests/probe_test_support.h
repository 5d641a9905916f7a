#pragma once

#include <QHostAddress>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>

#include <deque>
#include <functional>
#include <memory>
#include <ostream>

#include "dev/dev_backend.h"
#include "kit/probe/network_probe_transport.h"
#include "kit/probe/probe.h"
#include "testsupport/test_tls.h"

namespace tovani::kit {

inline void PrintTo(const ProbeResult& result, std::ostream* out) {
    *out << "{reachable " << result.reachable << ", " << result.kind.toStdString() << ", "
         << (result.failure ? rawValue(*result.failure).toStdString() : "no failure") << ", "
         << result.bytesRead << " bytes, " << result.elapsed << " s}";
}

} // namespace tovani::kit

namespace tovani::kit::testing {

// An HTTPS development backend on loopback presenting the test certificate.
inline std::unique_ptr<dev::DevBackend> startTlsBackend(platform::Clock& clock) {
    auto backend = std::make_unique<dev::DevBackend>(clock);
    backend->useTls(tovani::testing::testServerTlsConfiguration());
    return backend->listen() ? std::move(backend) : nullptr;
}

inline QUrl urlOn(const QUrl& base, const QString& path) {
    QUrl url = base;
    url.setPath(path);
    return url;
}

// An https URL on a loopback port nobody listens on.
inline QUrl refusedUrl(const QString& path) {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QUrl url(QStringLiteral("https://127.0.0.1"));
    url.setPort(server.serverPort());
    url.setPath(path);
    return url;
}

inline std::shared_ptr<ProbeTransport> trustingTransport() {
    return std::make_shared<NetworkProbeTransport>(tovani::testing::testClientTlsConfiguration());
}

// Passes requests to another transport and records what the probes asked and read.
class RecordingTransport final : public ProbeTransport {
public:
    explicit RecordingTransport(std::shared_ptr<ProbeTransport> inner = trustingTransport())
        : inner_(std::move(inner)) {}

    std::unique_ptr<ProbeStream> get(const QUrl& url, const HeaderList& headers,
                                     platform::CancellationToken token) override {
        requested.append(url);
        return std::make_unique<CountingStream>(inner_->get(url, headers, std::move(token)),
                                                bytesDelivered);
    }

    QList<QUrl> requested;
    std::shared_ptr<qint64> bytesDelivered = std::make_shared<qint64>(0);

private:
    class CountingStream final : public ProbeStream {
    public:
        CountingStream(std::unique_ptr<ProbeStream> inner, std::shared_ptr<qint64> delivered)
            : inner_(std::move(inner)), delivered_(std::move(delivered)) {}
        QCoro::Task<Head> response() override { co_return co_await inner_->response(); }
        QCoro::Task<Chunk> read() override {
            Chunk chunk = co_await inner_->read();
            if (const auto* bytes = std::get_if<QByteArray>(&chunk)) {
                *delivered_ += bytes->size();
            }
            co_return chunk;
        }

    private:
        std::unique_ptr<ProbeStream> inner_;
        std::shared_ptr<qint64> delivered_;
    };

    std::shared_ptr<ProbeTransport> inner_;
};

// A scripted answer for the stream seam: a head, then body pieces, then the
// end (or an error). Each read may first run `beforeRead` (to move a clock).
struct ScriptedAnswer {
    ProbeStream::Head head;
    std::deque<ProbeStream::Chunk> pieces;
    std::function<void()> beforeRead;
};

// A transport that answers every request with the next scripted answer and
// counts the body bytes handed out. It ignores cancellation, like a
// transport that keeps delivering.
class ScriptedTransport final : public ProbeTransport {
public:
    std::unique_ptr<ProbeStream> get(const QUrl& url, const HeaderList& headers,
                                     platform::CancellationToken) override {
        requested.append(url);
        lastHeaders = headers;
        ScriptedAnswer answer = std::move(answers.front());
        answers.pop_front();
        return std::make_unique<Stream>(std::move(answer), *this);
    }

    std::deque<ScriptedAnswer> answers;
    QList<QUrl> requested;
    HeaderList lastHeaders;
    qint64 handedOut = 0;
    int reads = 0;

private:
    class Stream final : public ProbeStream {
    public:
        Stream(ScriptedAnswer answer, ScriptedTransport& owner)
            : answer_(std::move(answer)), owner_(owner) {}
        QCoro::Task<Head> response() override { co_return answer_.head; }
        QCoro::Task<Chunk> read() override {
            ++owner_.reads;
            if (answer_.beforeRead) {
                answer_.beforeRead();
            }
            if (answer_.pieces.empty()) {
                co_return QByteArray();
            }
            Chunk piece = std::move(answer_.pieces.front());
            answer_.pieces.pop_front();
            if (const auto* bytes = std::get_if<QByteArray>(&piece)) {
                owner_.handedOut += bytes->size();
            }
            co_return piece;
        }

    private:
        ScriptedAnswer answer_;
        ScriptedTransport& owner_;
    };
};

// An HTTPS server that answers every request with `prefix` (a head and the
// start of a body) and then sends nothing more, keeping the connection open.
class StallingTlsServer {
public:
    explicit StallingTlsServer(QByteArray prefix) : prefix_(std::move(prefix)) {
        server_.setSslConfiguration(tovani::testing::testServerTlsConfiguration());
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, request] {
                    request->append(socket->readAll());
                    if (request->contains("\r\n\r\n") && !answered_.contains(socket)) {
                        answered_.append(socket);
                        socket->write(prefix_);
                    }
                });
            }
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const QString& path) const {
        QUrl url(QStringLiteral("https://127.0.0.1"));
        url.setPort(server_.serverPort());
        url.setPath(path);
        return url;
    }
    qsizetype requests() const { return answered_.size(); }

private:
    QSslServer server_;
    QByteArray prefix_;
    QList<QObject*> answered_;
};

} // namespace tovani::kit::testing
