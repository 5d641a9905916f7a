#pragma once

#include <QByteArray>
#include <QList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/cancellation_token.h"

namespace tovani::kit {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// The head of an answer to a probe request.
struct ProbeResponse {
    // False for an answer that is not an HTTP answer.
    bool isHttp = true;
    int status = 0;
    HeaderList headers;

    // The first header named `name`, compared without case; nothing when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

enum class ProbeTransportError {
    // The transport gave up waiting.
    timedOut,
    // Anything else, cancellation included.
    other,
};

// One probe request's answer, read as it arrives. Destroying it aborts the request.
class ProbeStream {
public:
    using Head = std::variant<ProbeResponse, ProbeTransportError>;
    using Chunk = std::variant<QByteArray, ProbeTransportError>;

    virtual ~ProbeStream() = default;

    // Waits for the response head, or for the error that came before it.
    virtual QCoro::Task<Head> response() = 0;
    // Waits for the next body bytes; empty at the end of the body.
    virtual QCoro::Task<Chunk> read() = 0;
};

// Sends the probes' requests: each on a fresh connection, without cache or cookies.
class ProbeTransport {
public:
    virtual ~ProbeTransport() = default;

    // Starts a GET of `url` with `headers`; cancelling `token` aborts it.
    virtual std::unique_ptr<ProbeStream> get(const QUrl& url, const HeaderList& headers,
                                             platform::CancellationToken token) = 0;
};

} // namespace tovani::kit
