#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

#include "kit/probe/probe_result.h"
#include "kit/probe/probe_transport.h"
#include "platform/runtime/cancellation_token.h"
#include "platform/runtime/clock.h"

namespace tovani::kit {

// Checks through the running tunnel that a route carries data: a race of
// connectivity checks, and a hedged download of a fixed payload whose length
// and digest are verified. Every operation ends all its requests and timers
// before it returns; none fails, every outcome is a ProbeResult. Times are in
// seconds. The Probe must outlive its operations.
class Probe {
public:
    // Runs one payload download: url, the callback for its response head, timeout, token.
    using PayloadAttempt = std::function<QCoro::Task<ProbeResult>(
        QUrl url, std::function<void()> answered, double timeout, platform::CancellationToken)>;

    static constexpr std::chrono::seconds defaultInterval{2};
    // The payload: exactly this many bytes, hashed in chunks of chunkSize.
    static constexpr qint64 payloadSize = 98'304;
    static constexpr qint64 chunkSize = 16'384;
    // Carries the lower-case hexadecimal SHA-256 of the payload.
    static constexpr const char* digestHeader = "x-tovani-probe-sha256";

    // The default probe timeout for a connection link: 10 for TLS over XHTTP, else 2.
    static double deadline(const QString& link);

    // `connectivity`: the URLs of the connectivity checks (the application
    // gives ProbeURLs::connectivityURLs()).
    Probe(platform::Clock& clock, std::shared_ptr<ProbeTransport> transport,
          QList<QUrl> connectivity);

    // A connectivity check within `timeout`, then the hedged payload download
    // alongside a second connectivity check, within what is left of `deadline`.
    QCoro::Task<ProbeResult> check(QList<QUrl> origins, double timeout, double deadline,
                                   platform::CancellationToken token = {}) const;
    // True when a connectivity check answers 200 or 204 within `timeout`.
    QCoro::Task<bool> cheap(double timeout, platform::CancellationToken token = {}) const;
    // Downloads the payload from the first origin, starting the next one when
    // an attempt fails or sends no response head within `hedgeDelay`.
    QCoro::Task<ProbeResult> payload(QList<QUrl> origins, double budget, double hedgeDelay,
                                     PayloadAttempt attempt,
                                     platform::CancellationToken token = {}) const;
    // One payload download, verified for status, encoding, length and digest;
    // `answered` runs when the response head arrives.
    QCoro::Task<ProbeResult> payloadAttempt(QUrl url, std::function<void()> answered,
                                            double timeout,
                                            platform::CancellationToken token = {}) const;

private:
    QCoro::Task<bool> connectivityCheck(QUrl url, double timeout,
                                        platform::CancellationToken token) const;

    platform::Clock& clock_;
    std::shared_ptr<ProbeTransport> transport_;
    QList<QUrl> connectivity_;
};

} // namespace tovani::kit
