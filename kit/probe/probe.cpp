/*
 * Decides whether a route carries data by racing small requests, then downloading and hashing a
 * fixed payload. check() awaits one connectivity race first, and only if that succeeds runs a
 * second race beside the hedged download. The races and the download each gather their tasks and
 * timers in a TaskGroup, take results as they finish, and cancel the rest before returning. Below
 * them, a single request runs under a TimeLimit, whose token ends it on time-out or when the
 * caller cancels. An inconclusive download falls back on the second race's answer. Elapsed times
 * and remaining budgets come from the injected clock.
 */
#include "kit/probe/probe.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "kit/api/answered_flags.h"
#include "kit/text/decimal_integer.h"
#include "kit/api/task_group.h"
#include "kit/route/vless_link.h"

namespace tovani::kit {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Millis;

namespace {

// The probe's times are seconds as numbers; `count()` gives them.
using Seconds = std::chrono::duration<double>;

constexpr Seconds kXhttpTlsTimeout = 10s;
constexpr Seconds kDefaultTimeout = 2s;
// The payload budget of a check, and the shares of it.
constexpr Seconds kMinimumPayloadBudget = 500ms;
constexpr Seconds kMaximumPayloadBudget = 8s;
constexpr Seconds kSecondCheapTimeout = 2s;
constexpr Seconds kHedgedBudget = 6s;
// With origins that stay silent, a 6 s budget starts them at 0, 2 and 4 s; at 6 s nothing is left
// for a fourth.
constexpr Seconds kHedgeDelay = 2s;
// Below this remaining budget no further origin is started.
constexpr Seconds kMinimumLaunchBudget = 500ms;

const QString kCheap = QStringLiteral("cheap");
const QString kPayload = QStringLiteral("payload");

// Rounds to the nearest millisecond and turns a negative time into zero, so a budget already
// overspent gives an immediate timer.
Millis toMillis(double seconds) {
    return std::max(Millis(0), std::chrono::round<Millis>(std::chrono::duration<double>(seconds)));
}

double toSeconds(Millis duration) {
    return std::chrono::duration<double>(duration).count();
}

// Ends a request when its time is up, the way a session's request and resource
// time-outs do, and remembers that it did.
class TimeLimit {
public:
    // Both callbacks hold copies of the token and the flag instead of `this`, so neither refers to
    // the TimeLimit object itself.
    TimeLimit(platform::Clock& clock, double timeout, CancellationToken parent)
        : parent_(std::move(parent)), expired_(std::make_shared<bool>(false)) {
        parentCallback_ = parent_.onCancel([token = token_]() mutable { token.cancel(); });
        // The flag is set before the cancel, so code woken by the cancellation already sees
        // expired() as true and can tell a time-out from a cancelled parent.
        timer_ = clock.schedule(toMillis(timeout), [token = token_, expired = expired_]() mutable {
            *expired = true;
            token.cancel();
        });
    }
    // The parent token may outlive this one request; without the removal its callbacks would pile
    // up over many requests.
    ~TimeLimit() { parent_.removeCallback(parentCallback_); }
    // A copy would remove the same parent callback a second time.
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    CancellationToken token() const { return token_; }
    bool expired() const { return *expired_; }

private:
    CancellationToken parent_;
    // The token the request listens to. Either the parent or the timer cancels it, while
    // cancelling it leaves the parent untouched.
    CancellationToken token_;
    std::shared_ptr<bool> expired_;
    CancellationToken::CallbackId parentCallback_ = 0;
    std::unique_ptr<platform::TimerHandle> timer_;
};

ProbeResult payloadResult(bool reachable, std::optional<ProbeFailure> failure, qint64 bytesRead,
                          double elapsed) {
    return ProbeResult{reachable, kPayload, failure, bytesRead, elapsed};
}

// The announced digest, lower-cased, when the head is one the payload may follow.
std::optional<QByteArray> acceptedDigest(const ProbeResponse& response) {
    // Only a plain 200 counts; a redirect or a 204 is turned down even though the origin did
    // answer.
    if (!response.isHttp || response.status != 200) {
        return std::nullopt;
    }
    const QByteArray digest = response.header(Probe::digestHeader).value_or(QByteArray()).toLower();
    // A missing Content-Encoding counts as identity. Any other coding is refused, because length
    // and digest are checked on the bytes as they arrive.
    const QByteArray encoding =
        response.header("Content-Encoding").value_or(QByteArrayLiteral("identity")).toLower();
    if (encoding != "identity") {
        return std::nullopt;
    }
    const auto length = readDecimalInteger(
        QString::fromLatin1(response.header("Content-Length").value_or(QByteArray())));
    // An empty optional also compares unequal, so a length that cannot be read is refused like a
    // wrong one.
    if (length != Probe::payloadSize) {
        return std::nullopt;
    }
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hexDigest.match(QString::fromLatin1(digest)).hasMatch()) {
        return std::nullopt;
    }
    return digest;
}

// What the hedged payload probe waits for.
struct HedgeTimer {
    // Index of the origin whose start armed this timer, which lets payload() ignore the timer once
    // a later origin has started.
    qsizetype origin;
};
using PayloadEvent = std::variant<ProbeResult, HedgeTimer>;

// Wraps an attempt's result in the variant, so that attempts and hedge timers can share one task
// group.
QCoro::Task<PayloadEvent> asEvent(QCoro::Task<ProbeResult> attempt) {
    co_return co_await std::move(attempt);
}

// Chooses the first success, else the first decisive failure, else the last result. For example,
// an io failure with 0 bytes, then a digest mismatch, then a timeout with 0 bytes gives the digest
// mismatch. An empty list, as when there are no origins, gives unreachable.
ProbeResult pick(const QList<ProbeResult>& results) {
    for (const auto& result : results) {
        if (result.reachable) {
            return result;
        }
    }
    for (const auto& result : results) {
        if (result.isDecisive()) {
            return result;
        }
    }
    if (!results.isEmpty()) {
        return results.last();
    }
    return payloadResult(false, ProbeFailure::unreachable, 0, 0);
}

} // namespace

double Probe::deadline(const QString& link) {
    // A link that does not parse gets the default time as well, not an error.
    const auto parsed = VlessLink::parse(link);
    if (!parsed || parsed->security() != u"tls") {
        return kDefaultTimeout.count();
    }
    return (parsed->network() == u"xhttp" ? kXhttpTlsTimeout : kDefaultTimeout).count();
}

Probe::Probe(platform::Clock& clock, std::shared_ptr<ProbeTransport> transport,
             QList<QUrl> connectivity)
    : clock_(clock), transport_(std::move(transport)), connectivity_(std::move(connectivity)) {}

QCoro::Task<ProbeResult> Probe::check(QList<QUrl> origins, double timeout, double deadline,
                                      CancellationToken token) const {
    const Millis start = clock_.now();
    // Without a working connectivity check the payload origins are never contacted.
    if (!co_await cheap(timeout, token)) {
        co_return ProbeResult{false, kCheap, ProbeFailure::unreachable, 0,
                              toSeconds(clock_.now() - start)};
    }
    // With a deadline of 10 s and 3 s spent, 7 s remain: the payload gets min(6, 7) = 6 s and the
    // second race min(2, 7) = 2 s. With a deadline of 2 s and 1.8 s spent, the 0.2 s left is
    // raised to 0.5 s, so a check may run past its deadline.
    const double budget = std::clamp(deadline - toSeconds(clock_.now() - start),
                                     kMinimumPayloadBudget.count(), kMaximumPayloadBudget.count());
    // Both run at once (tasks start eagerly); the check waits for both.
    auto second = cheap(std::min(kSecondCheapTimeout.count(), budget), token);
    const ProbeResult payloadOutcome = co_await payload(
        std::move(origins), std::min(kHedgedBudget.count(), budget), kHedgeDelay.count(),
        [this](QUrl url, std::function<void()> answered, double attemptTimeout,
               CancellationToken attemptToken) {
            return payloadAttempt(std::move(url), std::move(answered), attemptTimeout,
                                  std::move(attemptToken));
        },
        token);
    // Awaited even when the payload has settled the outcome, so that no request is left running
    // after the check returns.
    const bool secondReachable = co_await std::move(second);
    if (payloadOutcome.reachable || payloadOutcome.isDecisive()) {
        co_return payloadOutcome;
    }
    // `reachable` can be true here together with a failure: the route answered the connectivity
    // race, but no origin gave a conclusive payload.
    co_return ProbeResult{secondReachable, kCheap,
                          secondReachable ? ProbeFailure::payloadOriginsUnavailable
                                          : ProbeFailure::unreachable,
                          0, toSeconds(clock_.now() - start)};
}

QCoro::Task<bool> Probe::cheap(double timeout, CancellationToken token) const {
    TaskGroup<bool> group(token);
    for (const auto& url : connectivity_) {
        group.add(connectivityCheck(url, timeout, group.token()));
    }
    // The timer joins the race as one more `false` answer, and the loop below counts it like a
    // failed check.
    group.addTimer(clock_, toMillis(timeout), false);
    const qsizetype needed = connectivity_.size();
    qsizetype failures = 0;
    bool reachable = false;
    // The first success ends the race. With three URLs, the third `false` ends it too. With no
    // URLs the count never equals `needed`, so the loop runs until the group has nothing more to
    // give, and the result is false.
    while (const auto answer = co_await group.next()) {
        if (*answer) {
            reachable = true;
            break;
        }
        if (++failures == needed) {
            break;
        }
    }
    co_await group.cancelAll();
    co_return reachable;
}

QCoro::Task<bool> Probe::connectivityCheck(QUrl url, double timeout,
                                           CancellationToken token) const {
    // Declared before the stream, so the stream is destroyed first and its request aborted while
    // the limit still exists.
    TimeLimit limit(clock_, timeout, std::move(token));
    const auto stream = transport_->get(url, {{"Connection", "close"}}, limit.token());
    const auto head = co_await stream->response();
    const auto* response = std::get_if<ProbeResponse>(&head);
    co_return response && response->isHttp && (response->status == 200 || response->status == 204);
}

QCoro::Task<ProbeResult> Probe::payload(QList<QUrl> origins, double budget, double hedgeDelay,
                                        PayloadAttempt attempt, CancellationToken token) const {
    const Millis start = clock_.now();
    const auto remaining = [&] {
        return budget - toSeconds(clock_.now() - start);
    };
    // Shared with the `answered` callbacks, which hold their own reference and so do not depend on
    // this frame.
    const auto flags = std::make_shared<AnsweredFlags>(origins.size());
    TaskGroup<PayloadEvent> group(token);
    QList<ProbeResult> results;
    // Origins are started in list order: `started` is the index of the next one, and `started - 1`
    // the latest.
    qsizetype started = 0;
    // Counts running attempts only. Hedge timers are left out, so the loop does not wait for a
    // timer once every attempt has ended.
    int inFlight = 0;

    // Each attempt gets the whole remaining budget as its time-out, so a later origin has less
    // time than an earlier one. The last origin arms no hedge timer, as there is nothing left to
    // start.
    const auto launch = [&](qsizetype origin) {
        group.add(asEvent(attempt(
            origins[origin], [flags, origin] { flags->mark(origin); }, remaining(),
            group.token())));
        started = origin + 1;
        if (started < origins.size()) {
            group.addTimer(clock_, toMillis(hedgeDelay), HedgeTimer{origin});
        }
    };
    const auto mayLaunch = [&] {
        return started < origins.size() && remaining() >= kMinimumLaunchBudget.count();
    };

    if (!origins.isEmpty() && remaining() > 0) {
        inFlight = 1;
        launch(0);
    }
    while (inFlight > 0) {
        const auto event = co_await group.next();
        if (!event) {
            break;
        }
        if (const auto* result = std::get_if<ProbeResult>(&*event)) {
            results.append(*result);
            if (result->reachable) {
                break;
            }
            // A replacement takes the failed attempt's place, so `inFlight` stays the same; it
            // drops only when nothing new may start.
            if (mayLaunch()) {
                launch(started);
            } else {
                --inFlight;
            }
        } else {
            const qsizetype origin = std::get<HedgeTimer>(*event).origin;
            // Only the latest origin is hedged, and only while it has sent no response head.
            if (origin == started - 1 && !flags->isMarked(origin) && mayLaunch()) {
                ++inFlight;
                launch(started);
            }
        }
    }
    co_await group.cancelAll();

    ProbeResult picked = pick(results);
    // Replaces the attempt's own time with the time of the whole hedged download, earlier origins
    // included.
    picked.elapsed = toSeconds(clock_.now() - start);
    co_return picked;
}

QCoro::Task<ProbeResult> Probe::payloadAttempt(QUrl url, std::function<void()> answered,
                                               double timeout, CancellationToken token) const {
    const Millis start = clock_.now();
    const auto elapsed = [&] {
        return toSeconds(clock_.now() - start);
    };
    TimeLimit limit(clock_, timeout, std::move(token));
    // A request ended by its TimeLimit may report only a general error, so expired() is asked as
    // well. Cancellation by the caller alone is reported as io.
    const auto failed = [&](ProbeTransportError error, qint64 bytesRead) {
        const bool timedOut = error == ProbeTransportError::timedOut || limit.expired();
        return payloadResult(false, timedOut ? ProbeFailure::timeout : ProbeFailure::io, bytesRead,
                             elapsed());
    };

    const auto stream = transport_->get(url,
                                        {{"Accept", "application/octet-stream"},
                                         {"Accept-Encoding", "identity"},
                                         {"Connection", "close"}},
                                        limit.token());
    const auto head = co_await stream->response();
    if (const auto* error = std::get_if<ProbeTransportError>(&head)) {
        co_return failed(*error, 0);
    }
    // Runs before the head is examined, so even a refused answer stops the hedge timer from
    // starting another origin; the failed attempt itself then does so.
    if (answered) {
        answered();
    }
    const auto digest = acceptedDigest(std::get<ProbeResponse>(head));
    if (!digest) {
        // Zero bytes and `unreachable` keep this inconclusive: a wrong page from an origin does
        // not count against the route.
        co_return payloadResult(false, ProbeFailure::unreachable, 0, elapsed());
    }

    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<char, chunkSize> buffer;
    qint64 buffered = 0;
    qint64 hashed = 0;
    // Reading stops one byte past the payload, so an oversized body is cut short.
    bool pastEnd = false;
    while (!pastEnd) {
        const auto chunk = co_await stream->read();
        if (const auto* error = std::get_if<ProbeTransportError>(&chunk)) {
            // `hashed` covers full chunks only: an error after 20,000 bytes reports 16,384, and
            // one before the first full chunk reports 0, which isDecisive() treats as
            // inconclusive.
            co_return failed(*error, hashed);
        }
        const QByteArray& bytes = std::get<QByteArray>(chunk);
        if (bytes.isEmpty()) {
            break;
        }
        for (qint64 offset = 0; offset < bytes.size() && !pastEnd;) {
            // Takes the least of what the chunk still holds, what the buffer has room for, and
            // what is left up to one byte past the payload. All three are at least 1 inside the
            // loop, so it always advances. The payload fills the buffer exactly six times; a
            // longer body then adds a single byte and ends the reading.
            const qint64 count = std::min({bytes.size() - offset, chunkSize - buffered,
                                           payloadSize + 1 - (hashed + buffered)});
            std::memcpy(buffer.data() + buffered, bytes.constData() + offset, size_t(count));
            buffered += count;
            offset += count;
            if (buffered == chunkSize) {
                hash.addData(QByteArrayView(buffer.data(), chunkSize));
                hashed += chunkSize;
                buffered = 0;
                // A slow but steady stream is cut off near its time-out.
                if (elapsed() > timeout) {
                    co_return failed(ProbeTransportError::timedOut, hashed);
                }
            }
            pastEnd = hashed + buffered > payloadSize;
        }
    }
    // Adds the unfinished last buffer, which is empty when the body had exactly the expected
    // length.
    hash.addData(QByteArrayView(buffer.data(), buffered));
    hashed += buffered;
    if (hashed != payloadSize) {
        co_return payloadResult(false, ProbeFailure::bodyLength, hashed, elapsed());
    }
    // toHex() writes lower case, which is why acceptedDigest() lower-cases the announced value.
    if (hash.result().toHex() != *digest) {
        co_return payloadResult(false, ProbeFailure::digestMismatch, payloadSize, elapsed());
    }
    co_return payloadResult(true, std::nullopt, payloadSize, elapsed());
}

} // namespace tovani::kit
