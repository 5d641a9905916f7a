/*
 * Runs the development backend as a separate program and talks to it over HTTP, to check what its
 * state file keeps, what its log output leaves out and which state files it refuses.
 * BackendProcess starts the program and learns its port from a port file; call() then sends one
 * request through exchange() and blocks until the reply is in. Tests check isListening() before
 * calling, as a failed start leaves the port at 0. Two BackendProcess objects on one state file
 * stand for a restart, so the first has to end before the second starts. Where the program is
 * expected to exit, the test runs it with a bare QProcess.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::testing::runSync;
using tovani::testing::secretForms;
using tovani::testing::waitUntil;

namespace {

const QString kEmail = QStringLiteral("ada@example.com");
// Passed to the program as its e-mail code and sent back by signIn(), so both sides have to share
// this constant.
const QString kCode = QStringLiteral("246810");

struct Reply {
    // Stays -1 when no HTTP status came back, so a failed request can't match an expected status.
    int status = -1;
    QJsonObject body;
};

// Takes the request, method and body by value, so the coroutine frame owns them across the
// suspension. The manager is a reference and has to outlive the task.
QCoro::Task<Reply> exchange(QNetworkAccessManager& manager, QNetworkRequest request,
                            QByteArray method, QByteArray body) {
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    co_await reply;
    Reply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.status = status.isValid() ? status.toInt() : -1;
    // A body that isn't a JSON object becomes an empty one; fields read from it later are then
    // empty strings or arrays.
    result.body = QJsonDocument::fromJson(reply->readAll()).object();
    // Deferred, because the coroutine may be resumed from inside one of the reply's own signals.
    reply->deleteLater();
    co_return result;
}

// The development backend program with a state file, on a port of its choosing;
// with `rules`, under those logging rules and with what it prints kept for output().
class BackendProcess {
public:
    explicit BackendProcess(const QString& stateFile, const QByteArray& rules = {}) {
        if (rules.isEmpty()) {
            process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        } else {
            // Starts from the system environment, since the one set here replaces the inherited
            // one as a whole.
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(rules));
            // Qt may log elsewhere when stderr is no terminal; this keeps its messages on stderr,
            // where they are captured.
            environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
            process_.setProcessEnvironment(environment);
            process_.setProcessChannelMode(QProcess::MergedChannels);
            // With merged channels stderr goes to this file too, so nobody has to drain a pipe
            // while the program runs.
            process_.setStandardOutputFile(folder_.filePath(QStringLiteral("output")));
        }
        // Port 0 lets the system choose a free port, which comes back through the port file. Zero
        // pending polls make the verify request return the token at once, as signIn() needs.
        process_.start(QStringLiteral(TOVANI_DEVBACKEND_PROGRAM),
                       {QStringLiteral("--port"), QStringLiteral("0"),
                        QStringLiteral("--port-file"), folder_.filePath(QStringLiteral("port")),
                        QStringLiteral("--state-file"), stateFile, QStringLiteral("--email-code"),
                        kCode, QStringLiteral("--pending-polls"), QStringLiteral("0")});
        QFile portFile(folder_.filePath(QStringLiteral("port")));
        // Waits for content as well as existence, since the file can appear before the number is
        // in it. After a timeout the port stays 0.
        waitUntil([&] { return portFile.exists() && portFile.size() > 0; }, 10s);
        if (portFile.open(QIODevice::ReadOnly)) {
            // Text that is no number, or one above 65535, also gives 0 and so counts as not
            // listening.
            port_ = portFile.readAll().trimmed().toUShort();
        }
    }

    ~BackendProcess() { stop(); }

    bool isListening() const { return port_ != 0; }

    // Complete once stop() has returned; without logging rules there is no file and the result is
    // empty.
    QString output() const {
        QFile file(folder_.filePath(QStringLiteral("output")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Does nothing when the program has already ended, so a test may stop it early and the
    // destructor can call this again.
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(10'000);
        }
    }

    Reply call(const QByteArray& method, const QString& path, const QJsonObject& body = {},
               const QString& token = {}) {
        // The path may carry a query. It is filled in last, so percent escapes in it aren't taken
        // for arg() markers.
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // Redirects are left unfollowed so that a test sees the 302 itself and not the outcome of
        // going to its target.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        if (!token.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        }
        // An empty object means no body at all, not "{}".
        const QByteArray bytes = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson();
        return runSync(exchange(manager_, request, method, bytes)).value_or(Reply{});
    }

    // Signs `device` in with the fixed e-mail code; the session token.
    QString signIn(const QString& device) {
        // This reply isn't looked at: if the start fails, the verify brings no token and the
        // result is empty, which callers check.
        call("POST", QStringLiteral("/api/auth/email/start"), {{"email", kEmail}});
        return call("POST", QStringLiteral("/api/auth/email/verify"),
                    {{"email", kEmail},
                     {"code", kCode},
                     {"device_id", device},
                     {"device_name", device + QStringLiteral(" name")}})
            .body.value(u"token")
            .toString();
    }

private:
    // Declared before the process, so the directory is removed after the process object is gone.
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
    QNetworkAccessManager manager_;
};

} // namespace

TEST(DevBackendStateFile, AccountsDevicesAndSessionsOutliveTheProcess) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString stateFile = folder.filePath(QStringLiteral("state/devbackend.json"));
    // Just the directory is made; the first run begins without a state file.
    ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("state"))));

    QString kept;
    QString signedOut;
    QJsonArray devices;
    {
        // The enclosing block ends this process before another one opens the same file.
        BackendProcess first(stateFile);
        ASSERT_TRUE(first.isListening());
        kept = first.signIn(QStringLiteral("device-a"));
        signedOut = first.signIn(QStringLiteral("device-b"));
        ASSERT_FALSE(kept.isEmpty());
        ASSERT_FALSE(signedOut.isEmpty());
        devices = first.call("GET", QStringLiteral("/api/devices"), {}, kept)
                      .body.value(u"devices")
                      .toArray();
        ASSERT_EQ(devices.size(), 2);
        EXPECT_EQ(
            first.call("POST", QStringLiteral("/api/auth/logout"), {{"token", signedOut}}).status,
            200);
        // Signing device-b out also takes it off the account's list. The list is in sign-in order,
        // so dropping the last entry leaves device-a, the list expected after the restart.
        devices.removeLast();
    }
    // The file holds session tokens, so neither group nor others may read it.
    EXPECT_EQ(QFile(stateFile).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());

    BackendProcess second(stateFile);
    ASSERT_TRUE(second.isListening());
    const Reply listed = second.call("GET", QStringLiteral("/api/devices"), {}, kept);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.value(u"devices").toArray(), devices);
    EXPECT_EQ(second.call("GET", QStringLiteral("/api/sub"), {}, kept).status, 200);
    EXPECT_EQ(second.call("GET", QStringLiteral("/api/sub"), {}, signedOut).status, 401)
        << "a sign-out is kept too";
    // The same address signs in to the same account.
    const QString again = second.signIn(QStringLiteral("device-c"));
    // device-a and device-c make 2. A new account would show 1, and a device-b that came back
    // would make it 3.
    EXPECT_EQ(second.call("GET", QStringLiteral("/api/devices"), {}, again)
                  .body.value(u"devices")
                  .toArray()
                  .size(),
              2);
}

// With every log category on, what the backend prints holds none of the
// secrets a client sends: no bearer token, no sign-in state or PKCE challenge.
TEST(DevBackendStateFile, EveryDebugCategoryOnPrintsNoClientSecret) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    BackendProcess backend(folder.filePath(QStringLiteral("devbackend.json")), "*=true");
    ASSERT_TRUE(backend.isListening());
    const QString token = backend.signIn(QStringLiteral("device-a"));
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(backend.call("GET", QStringLiteral("/api/devices"), {}, token).status, 200);
    const QString state = QStringLiteral("state-7d41c2e9b0");
    const QString challenge = QStringLiteral("challenge-Qm3xT8vLp2");
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("desktop"));
    query.addQueryItem(QStringLiteral("redirect_uri"), QStringLiteral("http://127.0.0.1:9/cb"));
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("code_challenge"), challenge);
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    EXPECT_EQ(backend.call("GET", QStringLiteral("/oauth/authorize?") + query.toString()).status,
              302);
    // The program has to end first, so that all it prints is in the file before it is read.
    backend.stop();

    const QString output = backend.output();
    // The rules reached it: Qt's own debug lines are there.
    EXPECT_TRUE(output.contains(QStringLiteral("qt."))) << output.toStdString();
    for (const auto& secret : {token, state, challenge}) {
        for (const auto& form : secretForms(secret)) {
            EXPECT_FALSE(output.contains(form)) << form.toStdString();
        }
    }
}

TEST(DevBackendStateFile, AnUnusableStateFileIsRefusedWithTheReason) {
    struct Case {
        // Names the case in failure messages, while `reason` is the piece of text the program's
        // error has to contain.
        const char* what;
        QByteArray contents;
        const char* reason;
    };
    // The first entry doesn't parse. The others do, and break one rule apiece: version 2 instead
    // of 1, an empty address, and a token whose account "x" isn't in the empty account list.
    const std::vector<Case> cases{
        {"not JSON", "{accounts", "not a JSON object"},
        {"another version", R"({"version":2,"accounts":[],"tokens":[]})", "not version 1"},
        {"account without an address",
         R"({"version":1,"accounts":[{"id":"a","email":""}],"tokens":[]})", "e-mail address"},
        {"session of no account",
         R"({"version":1,"accounts":[],"tokens":[{"token":"t","account_id":"x"}]})",
         "no known account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString stateFile = folder.filePath(QStringLiteral("devbackend.json"));
        QFile file(stateFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.contents);
        // Closing flushes the contents before the program reads them.
        file.close();

        QProcess backend;
        backend.start(QStringLiteral(TOVANI_DEVBACKEND_PROGRAM),
                      {QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--state-file"), stateFile});
        // A program that accepted the file would keep listening and run into this timeout.
        ASSERT_TRUE(backend.waitForFinished(10'000));
        EXPECT_EQ(backend.exitCode(), 1);
        const QString error = QString::fromLocal8Bit(backend.readAllStandardError());
        EXPECT_TRUE(error.contains(stateFile) && error.contains(QString::fromUtf8(c.reason)))
            << error.toStdString();
        // A refused start must not overwrite the file, or the data in it would be lost.
        QFile unchanged(stateFile);
        ASSERT_TRUE(unchanged.open(QIODevice::ReadOnly));
        EXPECT_EQ(unchanged.readAll(), c.contents) << "left as it was";
    }
}
