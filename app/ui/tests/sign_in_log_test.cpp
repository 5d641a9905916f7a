#include <QDBusConnection>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "app/ui/signin/google_sign_in.h"
#include "app/ui/signin/sign_in_flow.h"
#include "app/ui/tests/backend_quick_test.h"
#include "dev/authorization_server.h"
#include "platform/desktop/system_workspace.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {
namespace {

using tovani::testing::LogCapture;
using tovani::testing::secretForms;

// Fixed values, so the test knows what to look for in the log. The code also has to differ from
// the wrong one, "000000", that the test enters first.
const QString kIdToken = QStringLiteral("log-test-id-token-5c1e9a");
const QString kEmailCode = QStringLiteral("482913");

// Both sign-in flows through the sign-in view's flow object with every log
// category on: no code, ID token, PKCE verifier or session token reaches the log.
class SignInLogTest : public BackendQuickTest {
protected:
    void SetUp() override {
        dev::LocalService::Options options;
        options.fixedEmailCode = kEmailCode;
        options.testIdToken = kIdToken;
        options.pendingPolls = 0;
        startService(options);
        // Session tokens are known only when a sign-in completes, so they are collected here. The
        // length of the list also tells the test how many sign-ins are done.
        model.onCompleteSignIn = [this](FakeCoreModel&, const kit::AuthResult& result,
                                        const QString&) {
            sessionTokens.append(result.token);
        };
        GoogleSignIn::setShared(&google);
        LogCapture::clear();
        QLoggingCategory::setFilterRules(QStringLiteral("*=true"));
        // The handler it returns is kept for putting back. A test may already have done that
        // before TearDown does it again, which changes nothing.
        previousHandler = qInstallMessageHandler(LogCapture::handler);
    }

    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        QLoggingCategory::setFilterRules(QString());
        GoogleSignIn::setShared(nullptr);
    }

    // google is built with clock, so clock has to stay declared before it.
    platform::VirtualClock clock;
    dev::AuthorizationServer authorization{backend, kIdToken};
    GoogleSignIn google{googleSettings(QStringLiteral("tovani-desktop")), clock};
    QStringList sessionTokens;
    QtMessageHandler previousHandler = nullptr;
};

TEST_F(SignInLogTest, NoSignInSecretIsLogged) {
    show(QStringLiteral("SignInView"));
    auto* flow = object<SignInFlow>();
    ASSERT_NE(flow, nullptr);

    // E-mail: a wrong code, then the right one.
    flow->chooseEmail();
    flow->setEmail(QStringLiteral("log.test@example.com"));
    flow->startSendCode();
    ASSERT_TRUE(QuickHarness::waitFor(
        [&] { return flow->mode() == SignInFlow::Code && !flow->working(); }));
    // Waiting for the error and for the flow to stop working keeps the right code from being
    // entered while the wrong one is still being checked.
    flow->editCode(QStringLiteral("000000"));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return !flow->error().isEmpty() && !flow->working(); }));
    flow->editCode(kEmailCode);
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return sessionTokens.size() == 1 && !flow->working(); }));

    // Google, with this test as the browser.
    flow->startGoogleSignIn();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.workspace.openedURLs().isEmpty(); }));
    QNetworkAccessManager browser;
    // Fetching the address the flow opened takes the place of a user's browser. The sign-in is
    // over when the second session token arrives.
    QNetworkReply* reply = browser.get(QNetworkRequest(model.workspace.openedURLs().last()));
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return sessionTokens.size() == 2 && !flow->working(); }));

    ASSERT_EQ(backend.requests(QStringLiteral("/oauth/token")).size(), 1);
    // The authorization code and the verifier are made during the run, so they are read back from
    // the body of the token request. Exactly one such request means that they belong to this
    // sign-in.
    const QUrlQuery form(
        QString::fromUtf8(backend.requests(QStringLiteral("/oauth/token")).first().body));
    QStringList secrets{kEmailCode, kIdToken,
                        form.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded),
                        form.queryItemValue(QStringLiteral("code_verifier"))};
    secrets += sessionTokens;
    qInstallMessageHandler(previousHandler);
    for (const QString& secret : secrets) {
        ASSERT_FALSE(secret.isEmpty());
        // A secret could be logged in another spelling, so each form is searched for. This form is
        // a string and hides the query of the same name above.
        for (const QString& form : secretForms(secret)) {
            for (const QString& line : LogCapture::lines()) {
                EXPECT_FALSE(line.contains(form)) << qPrintable(line);
            }
        }
    }
}

// On a desktop without xdg-open the sign-in page goes to Qt's own search
// for a browser, which finds none here. Neither that search nor the flow's
// debug lines put the page's address, with its state and PKCE challenge, in
// the log or on the terminal.
TEST_F(SignInLogTest, TheSignInPageAddressReachesNoLog) {
    // An empty folder as the whole PATH means that no program can be found by name, xdg-open
    // included.
    QTemporaryDir noPrograms;
    ASSERT_TRUE(noPrograms.isValid());
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", noPrograms.path().toLocal8Bit());
    platform::SystemWorkspace workspace(QDBusConnection(QStringLiteral("no-such-connection")),
                                        clock);
    QUrl page;
    // Keeps a copy of the address before passing it on, since the state and the challenge are read
    // from it afterwards.
    const GoogleSignIn::OpenBrowser openBrowser = [&](QUrl url) {
        page = url;
        return workspace.openURL(std::move(url));
    };
    const auto outcome = tovani::testing::runSync(google.signIn(openBrowser));
    // PATH belongs to the whole process, so it is restored before the first assertion that could
    // end the test early.
    qputenv("PATH", savedPath);
    qInstallMessageHandler(previousHandler);

    ASSERT_TRUE(outcome.has_value());
    // A missing browser is a regular outcome with its own kind, so the result still holds a value.
    EXPECT_EQ(outcome->kind, GoogleSignInOutcome::Kind::noBrowser);
    const QUrlQuery query(page);
    const QStringList secrets{query.queryItemValue(QStringLiteral("state")),
                              query.queryItemValue(QStringLiteral("code_challenge"))};
    const QStringList lines = LogCapture::lines();
    for (const QString& secret : secrets) {
        ASSERT_FALSE(secret.isEmpty());
        for (const QString& form : secretForms(secret)) {
            for (const QString& line : lines) {
                EXPECT_FALSE(line.contains(form)) << qPrintable(line);
            }
        }
    }
    // Also shows that the capture was working: with an empty log, the searches above would pass
    // without proving anything.
    EXPECT_TRUE(lines.join(u'\n').contains(QStringLiteral("xdg-open is not installed")))
        << "the missing program is still reported";
}

} // namespace
} // namespace tovani::ui::testing
