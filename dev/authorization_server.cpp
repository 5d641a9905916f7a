/*
 * Plays the two halves of an OAuth authorization-code sign-in on top of the backend's routes. The
 * authorize step checks the redirect address, stores a grant under a fresh code and sends the
 * browser back with it; the token step takes that grant out again and compares it with the posted
 * form. grants_ is the state the two steps share, so a code works only on the instance that issued
 * it.
 */
#include "dev/authorization_server.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include "dev/dev_backend.h"
#include "platform/runtime/secure_random.h"

namespace tovani::dev {

namespace {

// The URL-safe alphabet without padding is the form PKCE uses for an S256 challenge: a 32-byte
// hash gives 43 characters here, against 44 with the trailing "=".
QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Answer oauthError(const char* code) {
    return Answer::json(400, {{"error", code}});
}

// Only a browser on this computer may be sent back: http to a loopback address.
bool isLoopbackRedirect(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("http") &&
           (url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("[::1]") ||
            url.host() == QLatin1String("::1") || url.host() == QLatin1String("localhost"));
}

} // namespace

AuthorizationServer::AuthorizationServer(DevBackend& backend, QString idToken)
    : backend_(&backend), idToken_(std::move(idToken)) {
    backend.route("GET", QString::fromLatin1(kAuthorizePath),
                  [this](const RecordedRequest& request) { return authorize(request); });
    backend.route("POST", QString::fromLatin1(kTokenPath),
                  [this](const RecordedRequest& request) { return token(request); });
}

AuthorizationServer::~AuthorizationServer() {
    // The registered handlers capture this object, so they have to go before it does. backend_
    // turns null by itself when the backend is destroyed first.
    if (backend_) {
        backend_->unroute("GET", QString::fromLatin1(kAuthorizePath));
        backend_->unroute("POST", QString::fromLatin1(kTokenPath));
    }
}

Answer AuthorizationServer::authorize(const RecordedRequest& request) {
    const auto item = [&](const char* name) {
        return request.queryItem(QString::fromLatin1(name)).value_or(QString());
    };
    const QUrl redirect(item("redirect_uri"));
    // These faults are answered directly, because without a checked redirect address there is
    // nowhere to send the browser; later ones can travel back in the redirect's query.
    if (item("response_type") != QLatin1String("code") || item("client_id").isEmpty() ||
        !isLoopbackRedirect(redirect)) {
        return oauthError("invalid_request");
    }
    QUrlQuery back(redirect);
    if (item("code_challenge_method") != QLatin1String("S256") ||
        item("code_challenge").isEmpty()) {
        back.addQueryItem(QStringLiteral("error"), QStringLiteral("invalid_request"));
    } else {
        const auto random = platform::secureRandomBytes(24);
        if (!random) {
            return oauthError("server_error");
        }
        // Shaped like Google's codes, with characters a form must encode.
        const QString code = QStringLiteral("4/") + QString::fromLatin1(random->toBase64());
        grants_.insert(code, {item("client_id"), redirect.toString(), item("code_challenge")});
        // Encoded before it is added, because a bare "+" from the Base64 text would stay as it is
        // in the query and be read as a space by a form decoder.
        back.addQueryItem(QStringLiteral("code"),
                          QString::fromLatin1(QUrl::toPercentEncoding(code)));
    }
    back.addQueryItem(QStringLiteral("state"),
                      QString::fromLatin1(QUrl::toPercentEncoding(item("state"))));
    QUrl location = redirect;
    location.setQuery(back);
    return Answer::empty(302, {{"Location", location.toEncoded()}});
}

Answer AuthorizationServer::token(const RecordedRequest& request) {
    // "+" stands for a space in form data, so it is replaced while the text is still encoded. A
    // real plus arrives as %2B and is decoded afterwards, untouched by this.
    const QUrlQuery form(QString::fromUtf8(request.body).replace(u'+', u' '));
    const auto field = [&](const char* name) {
        return form.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    };
    if (field("grant_type") != QLatin1String("authorization_code")) {
        return oauthError("unsupported_grant_type");
    }
    // A code is good for one try, right or wrong.
    const auto grant = grants_.constFind(field("code"));
    if (grant == grants_.constEnd()) {
        return oauthError("invalid_grant");
    }
    // Copied first, since erasing the entry invalidates the iterator.
    const Grant expected = *grant;
    grants_.erase(grant);
    const QString challenge = base64Url(
        QCryptographicHash::hash(field("code_verifier").toLatin1(), QCryptographicHash::Sha256));
    if (field("client_id") != expected.clientId || field("redirect_uri") != expected.redirectUri ||
        field("code_verifier").isEmpty() || challenge != expected.challenge) {
        return oauthError("invalid_grant");
    }
    const auto access = platform::secureRandomBytes(24);
    if (!access) {
        return oauthError("server_error");
    }
    return Answer::json(200, {{"access_token", base64Url(*access)},
                              {"token_type", "Bearer"},
                              {"expires_in", 3600},
                              {"scope", "openid email"},
                              {"id_token", idToken_}});
}

} // namespace tovani::dev
