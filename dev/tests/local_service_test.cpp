/*
 * Drives the local account service over HTTP, through the backend it puts its routes on: e-mail
 * sign-in, provisioning, token checks, ID-token sign-in and geolocation. A test first calls
 * start() with options, which opens the port, builds the service and collects its console lines.
 * Requests then go through call(), for which start() with an address and verify() are shortcuts.
 * Service and backend share one virtual clock, so codes and sign-ins expire when a test advances
 * it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::DevBackend;
using tovani::dev::LocalService;
using tovani::testing::runSync;

namespace {

struct Reply {
    int status = -1;
    QJsonObject body;
    QByteArray retryAfter;
};

QCoro::Task<Reply> exchange(QNetworkAccessManager& manager, QNetworkRequest request,
                            QByteArray method, QByteArray body) {
    // An empty payload uses the overload without a body, so a GET carries none.
    QNetworkReply* reply = body.isEmpty() ? manager.sendCustomRequest(request, method)
                                          : manager.sendCustomRequest(request, method, body);
    co_await reply;
    Reply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.status = status.isValid() ? status.toInt() : -1;
    result.body = QJsonDocument::fromJson(reply->readAll()).object();
    result.retryAfter = reply->rawHeader("Retry-After");
    reply->deleteLater();
    co_return result;
}

class LocalServiceTest : public ::testing::Test {
protected:
    // Has to run before any request: until then there is no port and `service` is null. The
    // options are a copy, so adding the console callback leaves the test's own object unchanged.
    void start(LocalService::Options options) {
        ASSERT_TRUE(backend.listen());
        options.console = [this](const QString& line) {
            console.append(line);
        };
        service = std::make_unique<LocalService>(backend, clock, options);
    }

    Reply call(const QByteArray& method, const QString& path, const QJsonObject& body = {},
               const QByteArray& token = {}, const QByteArray& idempotencyKey = {}) {
        QUrl url = backend.baseUrl();
        // Sets the path alone; a "?" in it would be escaped and not start a query.
        url.setPath(path);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + token);
        }
        if (!idempotencyKey.isEmpty()) {
            request.setRawHeader("Idempotency-Key", idempotencyKey);
        }
        // Methods other than GET send a JSON object even when it is empty, as "{}".
        const QByteArray payload =
            method == "GET" ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        // A request that gives no result becomes status -1, which no test expects.
        return runSync(exchange(manager, request, method, payload)).value_or(Reply{});
    }

    Reply start(const QString& email, const QByteArray& key = {}) {
        return call("POST", "/api/auth/email/start", {{"email", email}}, {}, key);
    }

    // The default device is the one the provisioning test names again when it polls.
    Reply verify(const QString& email, const QString& code, const QString& device = "dev-1") {
        return call("POST", "/api/auth/email/verify",
                    {{"email", email},
                     {"code", code},
                     {"device_id", device},
                     {"device_name", "Mac"},
                     {"locale", "en"},
                     {"email_marketing", false}});
    }

    // Clock, backend and service are declared in this order so that they are destroyed in reverse:
    // the service takes its routes off the backend and needs it alive.
    tovani::platform::VirtualClock clock;
    DevBackend backend{clock};
    std::unique_ptr<LocalService> service;
    QNetworkAccessManager manager;
    QStringList console;
};

TEST_F(LocalServiceTest, EmailStartChecksTheAddressAndShowsTheCode) {
    start(LocalService::Options{});
    // An empty address, one without "@", a domain without a dot, a doubled "@" and a space inside.
    for (const char* bad : {"", "no-at-sign", "a@b", "two@@example.com", "a b@example.com"}) {
        EXPECT_EQ(start(bad).status, 400) << bad;
    }
    // A number in place of the address is refused and not turned into text.
    EXPECT_EQ(call("POST", "/api/auth/email/start", {{"email", 5}}).status, 400);
    // Refused addresses must not lead to a code being shown.
    EXPECT_TRUE(console.isEmpty());

    // Sent with spaces and capitals but looked up below in plain lower case, so the service has to
    // normalise the address before it stores the code.
    EXPECT_EQ(start(" User@Example.com ").status, 200);
    const auto code = service->lastEmailCode("user@example.com");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6);
    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console[0].contains(*code));
    // With default options a correct code doesn't finish the sign-in at once: 202 means the client
    // has to poll.
    EXPECT_EQ(verify("user@example.com", *code).status, 202);
}

TEST_F(LocalServiceTest, IdempotencyKeyRepeatsNothingAndRateLimitStopsFloods) {
    LocalService::Options options;
    options.fixedEmailCode = "123456";
    start(options);
    EXPECT_EQ(start("a@example.com", "key-1").status, 200);
    EXPECT_EQ(start("a@example.com", "key-1").status, 200);
    // The repeated key got a 200 as well but showed no second code.
    EXPECT_EQ(console.size(), 1);
    // The keyed pair counts as one start and these four bring it to five, so the next one is
    // refused. Had the repeat counted, the round with i = 5 would be the sixth and get the 429.
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(start("a@example.com").status, 200) << i;
    }
    const Reply limited = start("a@example.com");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.retryAfter, "60");
    // The limit belongs to the address, so another one still gets through.
    EXPECT_EQ(start("b@example.com").status, 200);
}

TEST_F(LocalServiceTest, WrongCodesLockTheCodeAndAFreshCodeUnlocks) {
    LocalService::Options options;
    options.fixedEmailCode = "123456";
    // Without pending polls a correct code answers 200 with the token straight away.
    options.pendingPolls = 0;
    start(options);
    // Even the right digits are refused before a code has been requested for the address.
    EXPECT_EQ(verify("c@example.com", "123456").status, 401);
    start("c@example.com");
    // Five wrong tries lock the code, after which the correct one gets 429 and no longer 401.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(verify("c@example.com", "000000").status, 401);
    }
    EXPECT_EQ(verify("c@example.com", "123456").status, 429);
    // The fixed code makes the new digits the same as the old ones, so the lock has to belong to
    // the issued code and not to its digits.
    start("c@example.com");
    const Reply signedIn = verify("c@example.com", "123456");
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_FALSE(signedIn.body.value("token").toString().isEmpty());
    // A code is used once.
    EXPECT_EQ(verify("c@example.com", "123456").status, 401);
}

TEST_F(LocalServiceTest, ProvisioningChecksItsSecretAndExpires) {
    LocalService::Options options;
    options.fixedEmailCode = "123456";
    options.pendingPolls = 1;
    start(options);
    start("p@example.com");
    const Reply pending = verify("p@example.com", "123456");
    ASSERT_EQ(pending.status, 202);
    // An absolute time in seconds, 120 after the virtual clock's present.
    EXPECT_EQ(pending.body.value("expires_at").toDouble(), clock.secondsSince1970() + 120);
    const QJsonObject poll{{"provision_id", pending.body.value("provision_id")},
                           {"provision_secret", pending.body.value("provision_secret")},
                           {"device_id", "dev-1"}};
    // Works on a copy, where insert() replaces the existing value; `poll` itself stays valid for
    // the later requests.
    QJsonObject wrongSecret = poll;
    wrongSecret.insert("provision_secret", "nope");
    EXPECT_EQ(call("POST", "/api/auth/provision/poll", wrongSecret).status, 401);
    QJsonObject unknown = poll;
    unknown.insert("provision_id", "nope");
    // An unknown sign-in gives 404, a wrong secret for a known one 401.
    EXPECT_EQ(call("POST", "/api/auth/provision/poll", unknown).status, 404);
    // The refused polls above haven't ended the sign-in: the right details still find it pending.
    EXPECT_EQ(call("POST", "/api/auth/provision/poll", poll).status, 202);

    // One second past the 120, when the sign-in is answered like one that never existed.
    clock.advance(121s);
    EXPECT_EQ(call("POST", "/api/auth/provision/poll", poll).status, 404);
}

TEST_F(LocalServiceTest, AccountEndpointsRefuseUnknownTokens) {
    start(LocalService::Options{});
    struct Case {
        QByteArray method;
        QString path;
        QJsonObject body;
    };
    // The bodies carry the fields their endpoints take, so that the refusal is about the token and
    // not about a malformed request.
    const std::vector<Case> cases{
        {"GET", "/api/sub", {}},
        {"GET", "/api/devices", {}},
        {"GET", "/api/locations", {}},
        {"POST", "/api/devices/delete", {{"device_id", "x"}}},
        {"POST", "/api/account/delete", {{"token", "forged"}}},
        {"POST",
         "/api/route/outcome",
         {{"diagnostic_context_id", "x"}, {"candidate_ordinal", 0}, {"success", true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.path, c.body, "forged").status, 401) << c.path.toStdString();
        // The same request without the header. The account deletion still has "forged" in its
        // body, which must not be enough either.
        EXPECT_EQ(call(c.method, c.path, c.body).status, 401) << c.path.toStdString();
    }
    // Signing out with an unknown token succeeds, so a client whose session is already gone can
    // still finish.
    EXPECT_EQ(call("POST", "/api/auth/logout", {{"token", "forged"}}, "forged").status, 200);
    EXPECT_EQ(call("GET", "/api/geo").status, 200);
}

TEST_F(LocalServiceTest, IdTokenSignInsNeedTheTestTokenAndAppleItsCode) {
    LocalService::Options options;
    options.pendingPolls = 0;
    options.testIdToken = "dev-token";
    start(options);
    const QJsonObject google{{"id_token", "dev-token"}, {"device_id", "d"}, {"device_name", "M"}};
    const Reply ok = call("POST", "/api/auth/google", google);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.value("email").toString(), "google.user@example.com");
    QJsonObject forged = google;
    // Begins with the test token but is longer, so matching a prefix would let it in.
    forged.insert("id_token", "dev-token-2");
    EXPECT_EQ(call("POST", "/api/auth/google", forged).status, 401);
    // The test token followed by a colon and text that is no address is refused too.
    forged.insert("id_token", "dev-token:not-an-address");
    EXPECT_EQ(call("POST", "/api/auth/google", forged).status, 401);
    // The same body lacks the authorization code here, which is a bad request (400) and not a bad
    // token (401).
    EXPECT_EQ(call("POST", "/api/auth/apple", google).status, 400);
    QJsonObject apple = google;
    apple.insert("authorization_code", "c");
    EXPECT_EQ(call("POST", "/api/auth/apple", apple).body.value("email").toString(),
              "apple.user@example.com");
}

TEST_F(LocalServiceTest, GeolocationAnswersTheExitOfARunningSimulatedTunnel) {
    QTemporaryDir folder;
    LocalService::Options options;
    options.simulatedExitFile = folder.filePath("simulated-exit.json");
    start(options);
    QProcess ended;
    ended.start("true", QStringList());
    ASSERT_TRUE(ended.waitForStarted());
    // Read before waiting for the end, since QProcess reports 0 once the process has finished. It
    // then names a process that no longer runs.
    const qint64 endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished());

    struct Case {
        const char* what;
        // No value means that no file is written at all.
        std::optional<QJsonObject> file;
        QString ip;
        QString city;
        QString code;
    };
    // The test's own process is sure to be running, so a file with this id describes a live
    // tunnel.
    const qint64 self = QCoreApplication::applicationPid();
    // The file counts while its process runs: the same server gives Amsterdam with a live id, but
    // the Berlin answer of the no-tunnel case with the ended one. A live tunnel to a server of no
    // site still changes the answer, to Frankfurt.
    const std::vector<Case> cases{
        {"no tunnel", std::nullopt, "203.0.113.10", "Berlin", "DE"},
        {"tunnel to a known site", QJsonObject{{"pid", self}, {"server", "nl2.edge.tovani.test"}},
         "198.51.100.11", "Amsterdam", "NL"},
        {"tunnel to a server of no site", QJsonObject{{"pid", self}, {"server", "vpn.example.net"}},
         "198.51.100.10", "Frankfurt", "DE"},
        {"tunnel whose provider is gone",
         QJsonObject{{"pid", endedPid}, {"server", "nl2.edge.tovani.test"}}, "203.0.113.10",
         "Berlin", "DE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case wrote; it does no harm when there is no file.
        QFile::remove(options.simulatedExitFile);
        if (c.file) {
            // Closed at the end of this block, which flushes it before the request below.
            QFile file(options.simulatedExitFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(*c.file).toJson());
        }
        // One service answers all the cases, so a changed file has to take effect without a
        // restart.
        const Reply geo = call("GET", "/api/geo");
        EXPECT_EQ(geo.status, 200);
        EXPECT_EQ(geo.body.value("ip").toString(), c.ip);
        EXPECT_EQ(geo.body.value("city").toString(), c.city);
        EXPECT_EQ(geo.body.value("country_code").toString(), c.code);
    }
}

TEST_F(LocalServiceTest, RoutesLeaveTheBackendWithTheService) {
    start(LocalService::Options{});
    EXPECT_EQ(call("GET", "/api/geo").status, 200);
    service.reset();
    // A 404 and not -1: the backend still listens, and just the service's routes are gone.
    EXPECT_EQ(call("GET", "/api/geo").status, 404);
}

} // namespace
