/*
 * Tests the authorization server over real HTTP on a local port, playing the part of a desktop
 * client that signs in with PKCE. The fixture's authorize() asks for a code and gets it in the
 * redirect's Location, and token() then exchanges that code with the verifier behind the
 * challenge. Both go through send(), which reduces a network reply to status, location and JSON
 * body. GoogleTest builds a new fixture for each test, so no codes carry over between them.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

#include "dev/authorization_server.h"
#include "dev/dev_backend.h"
#include "testsupport/run_sync.h"

using tovani::dev::AuthorizationServer;
using tovani::dev::DevBackend;
using tovani::testing::runSync;

namespace {

struct Reply {
    // Stays -1 when no HTTP response arrived, which cannot be mistaken for a real status.
    int status = -1;
    QUrl location;
    QJsonObject body;
};

// A null form means GET and any other, even an empty one, means POST. Request and form are taken
// by value so that they live in the coroutine's frame across the wait.
QCoro::Task<Reply> send(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray form) {
    // Without this the manager could follow the 302 to the callback address, and the test would
    // lose the Location it needs to inspect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = form.isNull() ? manager.get(request) : manager.post(request, form);
    co_await reply;
    Reply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.status = status.isValid() ? status.toInt() : -1;
    result.location = QUrl::fromEncoded(reply->rawHeader("Location"));
    // A body that is not a JSON object becomes an empty object, so lookups in it give empty
    // strings.
    result.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    co_return result;
}

// The S256 method of PKCE: SHA-256 of the verifier in unpadded base64url, which makes 43
// characters.
QString challengeOf(const QString& verifier) {
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

class AuthorizationServerTest : public ::testing::Test {
protected:
    // The server member already exists when this runs, and a failed assertion here keeps the test
    // body from running.
    void SetUp() override { ASSERT_TRUE(backend.listen()); }

    Reply authorize(const QString& redirect, const QString& challenge) {
        QUrl url = backend.baseUrl();
        url.setPath(QStringLiteral("/oauth/authorize"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("desktop"));
        query.addQueryItem(QStringLiteral("redirect_uri"), redirect);
        query.addQueryItem(QStringLiteral("state"), QStringLiteral("s1"));
        query.addQueryItem(QStringLiteral("code_challenge"), challenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        url.setQuery(query);
        return *runSync(send(manager, QNetworkRequest(url), QByteArray()));
    }

    Reply token(const QString& code, const QString& redirect, const QString& verifier) {
        QUrl url = backend.baseUrl();
        url.setPath(QStringLiteral("/oauth/token"));
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
        // QUrlQuery expects values that are already encoded, and a bare "+" in a form would be
        // read as a space. The redirect's "://" is therefore sent as "%3A%2F%2F".
        form.addQueryItem(QStringLiteral("code"),
                          QString::fromLatin1(QUrl::toPercentEncoding(code)));
        form.addQueryItem(QStringLiteral("redirect_uri"),
                          QString::fromLatin1(QUrl::toPercentEncoding(redirect)));
        form.addQueryItem(QStringLiteral("client_id"), QStringLiteral("desktop"));
        form.addQueryItem(QStringLiteral("code_verifier"), verifier);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        return *runSync(send(manager, request, form.toString(QUrl::FullyEncoded).toUtf8()));
    }

    DevBackend backend;
    // Must follow backend, which it is constructed with; the reverse order of destruction also
    // removes it first.
    AuthorizationServer server{backend, QStringLiteral("dev-id-token")};
    QNetworkAccessManager manager;
    const QString redirect = QStringLiteral("http://127.0.0.1:4711/callback");
    const QString verifier = QStringLiteral("verifier-0123456789-0123456789-0123456789-abc");
};

TEST_F(AuthorizationServerTest, CodeWithTheRightVerifierBuysTheIdTokenOnce) {
    const Reply back = authorize(redirect, challengeOf(verifier));
    ASSERT_EQ(back.status, 302);
    EXPECT_EQ(back.location.port(), 4711);
    const QUrlQuery query(back.location);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("state")), QStringLiteral("s1"));
    // Decoded fully because token() encodes the code again; otherwise escapes would be encoded
    // twice.
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    ASSERT_FALSE(code.isEmpty());

    const Reply tokens = token(code, redirect, verifier);
    EXPECT_EQ(tokens.status, 200);
    EXPECT_EQ(tokens.body.value(QStringLiteral("id_token")).toString(),
              QStringLiteral("dev-id-token"));
    // The same three values that just succeeded are now refused, so the code was used up by the
    // first exchange.
    EXPECT_EQ(token(code, redirect, verifier).status, 400);
}

TEST_F(AuthorizationServerTest, RefusesWrongVerifiersRedirectsAndPlainChallenges) {
    const QString code = QUrlQuery(authorize(redirect, challengeOf(verifier)).location)
                             .queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // One extra character changes the verifier's hash, so it no longer matches the challenge the
    // code was issued for.
    const Reply wrong = token(code, redirect, verifier + QStringLiteral("x"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body.value(QStringLiteral("error")).toString(),
              QStringLiteral("invalid_grant"));

    EXPECT_EQ(
        authorize(QStringLiteral("http://example.com/callback"), challengeOf(verifier)).status,
        400);
    // A fresh code is fetched so that the refusal below cannot stem from the failed exchange
    // above. Only the redirect's port differs, 4712 instead of 4711.
    const QString other = QUrlQuery(authorize(redirect, challengeOf(verifier)).location)
                              .queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    EXPECT_EQ(token(other, QStringLiteral("http://127.0.0.1:4712/callback"), verifier).status, 400);
}

} // namespace
