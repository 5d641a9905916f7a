/*
 * Sends backend requests over a list of interchangeable base URLs, one base at a time, and turns
 * each reply into an APIResponse. In request(), buildRequest prepares the attempt, the coroutine
 * sleeps until the reply finishes, is aborted or is destroyed, and readAnswer sorts real HTTP
 * answers from failed connections. The resulting status decides whether to return, or to move on
 * to the next base. The index of a base that answered below 500 is kept through setActive, and
 * later calls without `failover` start there.
 */
#include "kit/api/api_client.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <algorithm>

#include "kit/api/app_constants.h"
#include "kit/api/one_shot_body.h"
#include "platform/runtime/completion.h"

namespace tovani::kit {

namespace {

// Keeps no cookie and sends none.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Errors that mean no complete HTTP answer arrived (connection, time-out,
// abort, TLS, proxy connection, broken framing). Qt reports every 4xx and 5xx
// status as an error too, under codes spread over several ranges: those are
// answers, so this names the failures instead of trusting the ranges.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    using E = QNetworkReply;
    switch (error) {
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TimeoutError:
    case E::OperationCanceledError:
    case E::SslHandshakeFailedError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::UnknownNetworkError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::UnknownProxyError:
    case E::ContentReSendError:
    case E::ProtocolUnknownError:
    case E::ProtocolFailure:
        return true;
    // Any code not listed counts as an answer, which is why readAnswer also requires a valid
    // status.
    default:
        return false;
    }
}

// Expects a finished reply. A status alone is not enough: if the connection breaks after a 200
// header, the result is still -1, so a truncated body never passes for a whole one.
APIResponse readAnswer(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isTransportFailure(reply->error())) {
        return {};
    }
    APIResponse response;
    response.status = status.toInt();
    response.data = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        if (QByteArrayView(name).isValidUtf8() && QByteArrayView(value).isValidUtf8()) {
            // Lower-case names let parseRetryAfter look its entry up by key. Fields that are not
            // UTF-8 are left out.
            response.headers.insert(QString::fromUtf8(name).toLower(), QString::fromUtf8(value));
        }
    }
    return response;
}

// Joins with exactly one added slash when needed: base path "/v1" or "/v1/" with "api/sub" gives
// "/v1/api/sub". A non-empty `query` replaces the one in the base; an empty one leaves it.
QUrl composeUrl(const QUrl& base, const QString& path, const APIClient::QueryItems& query) {
    QUrl url = base;
    QString fullPath = base.path();
    if (!fullPath.endsWith(u'/')) {
        fullPath += u'/';
    }
    url.setPath(fullPath + path);
    if (!query.isEmpty()) {
        QUrlQuery items;
        items.setQueryItems(query);
        url.setQuery(items);
    }
    return url;
}

} // namespace

std::optional<APIClient::Method> APIClient::methodFromRawValue(QStringView text) {
    if (text == u"GET") {
        return Method::get;
    }
    if (text == u"POST") {
        return Method::post;
    }
    return std::nullopt;
}

QString APIClient::rawValue(Method method) {
    return method == Method::get ? QStringLiteral("GET") : QStringLiteral("POST");
}

// `ownSession_` is taken from the argument, since `session_` is filled in only later in the body.
// The built session is a child of the client and dies with it, while a caller's session is merely
// watched and may vanish between requests.
APIClient::APIClient(QList<QUrl> bases, QNetworkAccessManager* session, platform::Clock& clock,
                     QObject* parent)
    : QObject(parent), bases_(std::move(bases)), session_(session), ownSession_(!session),
      clock_(clock) {
    if (ownSession_) {
        auto* own = new QNetworkAccessManager(this);
        own->setCookieJar(new NoCookieJar(own));
        own->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
        session_ = own;
    }
}

APIClient::~APIClient() = default;

APIClient& APIClient::shared() {
    // Allocated and never deleted, so no destructor runs at process exit, when Qt's own objects
    // may already be gone.
    static APIClient* const client = new APIClient(AppConstants::apiBases());
    return *client;
}

std::unique_ptr<APIClient> APIClient::makeGeoClient(const QList<QUrl>& bases, int active,
                                                    platform::Clock& clock) {
    QList<QUrl> rotated;
    const auto count = bases.size();
    // The double remainder brings any index into range, negative ones too: with 3 bases, 4 gives 1
    // and -1 gives (-1 + 3) % 3 = 2. The check on `count` avoids a division by zero.
    const auto start = count > 0 ? ((active % count) + count) % count : 0;
    for (qsizetype i = 0; i < count; ++i) {
        rotated.append(bases[(start + i) % count]);
    }
    return std::make_unique<APIClient>(std::move(rotated), nullptr, clock);
}

QNetworkRequest APIClient::buildRequest(const QUrl& base, const QString& path,
                                        const QueryItems& query, bool hasBody,
                                        const std::optional<QString>& token,
                                        const HeaderFields& headers) const {
    QNetworkRequest request(composeUrl(base, path, query));
    // Never follow a redirect to another origin: the bearer token must stay with the backend.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    // Cache rules and user agent are set for the client's own session only; a caller's session
    // keeps its behaviour.
    if (ownSession_) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setRawHeader("User-Agent", "Tovani-macOS/" + AppConstants::shortVersion().toUtf8());
    }
    if (token && !token->isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    // setRawHeader replaces an earlier value, so the order matters: `headers` can override the
    // Authorization set above, but not the Content-Type set below for a body.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    if (hasBody) {
        request.setRawHeader("Content-Type", "application/json");
    }
    return request;
}

// Parameters are taken by value because the coroutine outlives the call expression: its frame must
// own them while it is suspended.
QCoro::Task<APIResponse> APIClient::request(Method method, QString path, QueryItems query,
                                            std::optional<QJsonObject> body,
                                            std::optional<QString> token, HeaderFields headers,
                                            std::chrono::milliseconds timeout, bool failover,
                                            platform::CancellationToken cancellation) {
    const auto count = static_cast<int>(bases_.size());
    if (count == 0) {
        co_return APIResponse{};
    }
    // With `failover` the list is tried from its first base, otherwise from the sticky one. The
    // clamp is needed because setActive accepts any index. With 3 bases and index 2 the order is
    // 2, 0, 1.
    const int start = failover ? 0 : std::clamp(active(), 0, count - 1);
    const QByteArray verb = rawValue(method).toLatin1();
    const QByteArray payload =
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    // The client may be destroyed while the coroutine waits, so this is checked before any member
    // is touched again.
    QPointer<APIClient> self(this);
    // The latest answer of 500 or more, kept so that a later silent base does not hide it. Until
    // there is one, its status is -1.
    APIResponse remembered;

    for (int attempt = 0; attempt < count; ++attempt) {
        if (cancellation.isCancelled() || !session_) {
            co_return remembered;
        }
        const int index = (start + attempt) % count;
        QNetworkRequest networkRequest =
            buildRequest(bases_[index], path, query, body.has_value(), token, headers);
        // Each base is tried at most once per call: a body that cannot be
        // rewound stops the network stack from sending the request again on
        // its own, and an unbuffered one is handed over as it is.
        networkRequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        // Qt needs the length stated up front for an unbuffered sequential body.
        networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
        auto* onceOnly = new OneShotBody(payload);
        QPointer<QNetworkReply> reply = session_->sendCustomRequest(networkRequest, verb, onceOnly);
        // The body must live as long as the upload, so the reply owns it.
        onceOnly->setParent(reply);

        platform::Completion<bool> done;
        QObject::connect(reply, &QNetworkReply::finished,
                         [done]() mutable { done.complete(true); });
        // Without this, a reply deleted before it finished, for instance along with its session,
        // would leave the coroutine suspended for good.
        QObject::connect(reply, &QObject::destroyed, [done]() mutable { done.complete(false); });
        // Shared by deadline and cancellation. Aborting makes the reply emit `finished`, so both
        // resume the wait below the ordinary way and readAnswer then reports -1.
        auto abort = [reply] {
            if (reply) {
                reply->abort();
            }
        };
        // A hard limit per attempt: an idle time-out would let a trickling answer run on.
        auto deadline = clock_.schedule(timeout, abort);
        const auto cancelId = cancellation.onCancel(abort);
        const bool finished = co_await done;
        cancellation.removeCallback(cancelId);
        deadline.reset();
        if (!finished || !self || !reply) {
            co_return remembered;
        }
        const APIResponse response = readAnswer(reply);
        // Deferred because this code may be running inside the reply's own `finished` signal,
        // where deleting it directly is not allowed.
        reply->deleteLater();

        if (response.status == -1) {
            // A time-out and a cancellation both end as -1; only the cancellation stops the loop.
            // The move to the next base happens without `failover` too.
            if (cancellation.isCancelled()) {
                co_return remembered;
            }
            continue;
        }
        // Even a 401 or 429 proves that the base works, so it becomes the sticky one.
        if (response.status < 500) {
            setActive(index);
            co_return response;
        }
        if (!failover || attempt == count - 1) {
            co_return response;
        }
        remembered = response;
    }
    // Reached when the last base gave no answer: a 503 followed by a time-out returns the 503, and
    // silence from every base returns -1.
    co_return remembered;
}

} // namespace tovani::kit
