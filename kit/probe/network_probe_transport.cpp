/*
 * Runs one GET per probe and lets a coroutine read its head and body as they arrive. Qt's signals
 * and the cancellation callback only set flags and wake a single waiter; response() and read() are
 * loops that check the state again after each wake. Call response() first and then read() until it
 * gives an empty chunk or an error, one call at a time, because a second wait would replace the
 * first one's waiter. Deferred deletion needs the thread's event loop to keep running.
 */
#include "kit/probe/network_probe_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "platform/runtime/completion.h"

namespace tovani::kit {

namespace {

// Bounds what Qt buffers ahead of the reader, so an oversized answer is not
// downloaded far beyond what the probe reads.
constexpr qint64 kReadBufferSize = 64 * 1024;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

class NetworkProbeStream final : public ProbeStream {
public:
    NetworkProbeStream(const QUrl& url, const HeaderList& headers,
                       const std::optional<QSslConfiguration>& tlsConfiguration,
                       platform::CancellationToken token)
        : manager_(new QNetworkAccessManager), token_(std::move(token)) {
        if (token_.isCancelled()) {
            // No request is made, so `reply_` stays null; response() and read() test `cancelled_`
            // before they touch it.
            cancelled_ = true;
            return;
        }
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers) {
            request.setRawHeader(name, value);
        }
        // An answer from the cache would not exercise the network, and manual cookie handling
        // keeps stored cookies out of the exchange.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // One HTTP/1.1 exchange that the server closes: every probe measures a fresh connection.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // The probe judges the answer it gets; a redirect (a captive portal's) is that answer.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        if (tlsConfiguration) {
            request.setSslConfiguration(*tlsConfiguration);
        }
        reply_ = manager_->get(request);
        reply_->setReadBufferSize(kReadBufferSize);
        // The lambdas capture `this` and have no context object, so Qt will not drop them when the
        // stream dies; the handles are kept for release() to disconnect.
        connections_ = {
            QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] { wake(); }),
            QObject::connect(reply_, &QNetworkReply::readyRead, [this] { wake(); }),
            QObject::connect(reply_, &QNetworkReply::finished,
                             [this] {
                                 finished_ = true;
                                 wake();
                             }),
        };
        cancelCallback_ = token_.onCancel([this] {
            // Set before the wake: release() clears `reply_`, and a resumed loop must see the flag
            // and return before using it.
            cancelled_ = true;
            release();
            wake();
        });
    }

    ~NetworkProbeStream() override {
        // The callback goes first, so that a later cancellation cannot reach a destroyed stream.
        token_.removeCallback(cancelCallback_);
        release();
    }

    QCoro::Task<Head> response() override {
        while (true) {
            if (cancelled_) {
                co_return ProbeTransportError::other;
            }
            const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The status is checked before the end and the error, because Qt also reports an HTTP
            // status such as 404 as a reply error, and the probe still wants that head.
            if (status.isValid()) {
                co_return head(status.toInt());
            }
            if (finished_) {
                if (reply_->error() != QNetworkReply::NoError) {
                    co_return transportError();
                }
                // Finished without an error and without an HTTP status, so there is no HTTP head
                // to hand over.
                co_return ProbeResponse{false, 0, {}};
            }
            auto signal = changed();
            co_await signal;
        }
    }

    QCoro::Task<Chunk> read() override {
        while (true) {
            if (cancelled_) {
                co_return ProbeTransportError::other;
            }
            // Buffered bytes come before the end and the error, so data that arrived before either
            // is still delivered, at most 64 KiB a time. A cancellation drops what is left.
            if (reply_->bytesAvailable() > 0) {
                co_return reply_->read(kReadBufferSize);
            }
            if (finished_) {
                if (reply_->error() != QNetworkReply::NoError) {
                    co_return transportError();
                }
                // An empty chunk marks the end of the body; it cannot be mistaken for data, since
                // the branch above runs only when bytes are waiting.
                co_return QByteArray();
            }
            auto signal = changed();
            co_await signal;
        }
    }

private:
    ProbeResponse head(int status) const {
        ProbeResponse response{true, status, {}};
        for (const auto& [name, value] : reply_->rawHeaderPairs()) {
            response.headers.append({name, value});
        }
        return response;
    }

    ProbeTransportError transportError() const {
        return reply_->error() == QNetworkReply::TimeoutError ? ProbeTransportError::timedOut
                                                              : ProbeTransportError::other;
    }

    platform::Completion<bool> changed() {
        waiter_.emplace();
        return *waiter_;
    }

    void wake() {
        if (waiter_) {
            // The slot is emptied before completing, so that a loop resumed inside complete() can
            // store a new waiter without losing it.
            auto waiter = std::move(*waiter_);
            waiter_.reset();
            waiter.complete(true);
        }
    }

    // Stops the request. Qt objects go later: this may run inside one of their signals.
    void release() {
        // Disconnecting comes before abort(), which emits finished() itself and would otherwise
        // call back into this object. A second call, as when the destructor follows a
        // cancellation, finds nothing left to do.
        for (const auto& connection : connections_) {
            QObject::disconnect(connection);
        }
        connections_.clear();
        if (reply_) {
            // A reply that has failed already would warn about a second error.
            if (!reply_->isFinished() && reply_->error() == QNetworkReply::NoError) {
                reply_->abort();
            }
            reply_->deleteLater();
            reply_ = nullptr;
        }
    }

    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager_;
    // Owned by the manager as well; the QPointer turns null if the reply is deleted elsewhere.
    QPointer<QNetworkReply> reply_;
    QList<QMetaObject::Connection> connections_;
    platform::CancellationToken token_;
    platform::CancellationToken::CallbackId cancelCallback_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
    std::optional<platform::Completion<bool>> waiter_;
};

} // namespace

NetworkProbeTransport::NetworkProbeTransport(std::optional<QSslConfiguration> tlsConfiguration)
    : tlsConfiguration_(std::move(tlsConfiguration)) {}

// Does not return null: a token that is already cancelled gives a stream whose calls answer
// `other`.
std::unique_ptr<ProbeStream> NetworkProbeTransport::get(const QUrl& url, const HeaderList& headers,
                                                        platform::CancellationToken token) {
    return std::make_unique<NetworkProbeStream>(url, headers, tlsConfiguration_, std::move(token));
}

} // namespace tovani::kit
