/*
 * Runs the Google sign-in from the button to the backend and looks at each stop on the way. A
 * press opens a page in a fake workspace, the test fetches it like a browser, and the redirects
 * lead to a listener on the loopback address. The code that arrives there is exchanged for an ID
 * token, which goes to the backend and then to the model. The listener's port serves as the sign
 * of life: it is nonzero while an attempt waits and 0 once it has ended. Scripted answers and a
 * virtual clock produce the failures and the timeout.
 */
#include <QColor>
#include <QCryptographicHash>
#include <QQuickItem>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QUrlQuery>

#include "app/ui/signin/google_sign_in.h"
#include "app/ui/signin/loopback_redirect_listener.h"
#include "app/ui/style/localized.h"
#include "app/ui/signin/sign_in_flow.h"
#include "app/ui/tests/backend_quick_test.h"
#include "dev/authorization_server.h"
#include "platform/testing/virtual_clock.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;

const QString kToken = QStringLiteral("/oauth/token");
const QString kGoogle = QStringLiteral("/api/auth/google");

// The Google button against the development backend's authorization and
// token endpoints, with this test as the user's browser.
class GoogleSignInTest : public BackendQuickTest {
protected:
    // The body runs after the members are built, so the address handed to setShared belongs to a
    // finished object.
    GoogleSignInTest() {
        dev::LocalService::Options options;
        options.pendingPolls = 0;
        startService(options);
        GoogleSignIn::setShared(&google);
    }
    // Runs before the members are destroyed, so the shared pointer is cleared while its target
    // still exists.
    ~GoogleSignInTest() override { GoogleSignIn::setShared(nullptr); }

    SignInFlow* flow() const { return object<SignInFlow>(); }

    // Presses the Google button and returns the page it opened in the browser.
    QUrl pressGoogle() {
        // Counted before the click, so that the wait below needs a new page and is not satisfied
        // by one from an earlier press.
        const auto opened = model.workspace.openedURLs().size();
        if (!click(QStringLiteral("googleButton")) ||
            !QuickHarness::waitFor([&] { return model.workspace.openedURLs().size() > opened; })) {
            return {};
        }
        return model.workspace.openedURLs().last();
    }

    // Loads `url` as a browser would, following redirects: the final status,
    // 0 when a server on the way could not be reached.
    int browse(const QUrl& url) {
        QNetworkReply* reply = browser.get(QNetworkRequest(url));
        QuickHarness::waitFor([&] { return reply->isFinished(); }, 5000);
        // The range takes in the connection errors, such as a refused or dropped connection. An
        // HTTP error like 404 lies outside it, so its status is still returned. A reply that has
        // not finished in five seconds has no status yet and also gives 0.
        const bool unreachable = reply->error() > QNetworkReply::NoError &&
                                 reply->error() < QNetworkReply::SslHandshakeFailedError;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return unreachable ? 0 : status;
    }

    // Reads the port at the time of the call, so it must be used while an attempt is waiting;
    // afterwards the port is 0.
    QUrl listenerUrl(const QString& pathAndQuery) const {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1%2").arg(google.listenerPort()).arg(pathAndQuery));
    }

    // Declared before the sign-in object, which is constructed with it and destroyed before it.
    platform::VirtualClock clock;
    // Hands out the default test ID token of the local service, the same value the test later
    // expects in the backend's request.
    dev::AuthorizationServer authorization{backend, dev::LocalService::Options().testIdToken};
    GoogleSignIn google{googleSettings(QStringLiteral("tovani-desktop")), clock};
    QNetworkAccessManager browser;
};

TEST_F(GoogleSignInTest, SignsInWithTheIdTokenOfTheTokenAnswer) {
    show(QStringLiteral("SignInView"));
    const QUrl page = pressGoogle();
    ASSERT_TRUE(page.isValid());
    const QUrlQuery query(page);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")),
              QStringLiteral("S256"));
    const QString challenge = query.queryItemValue(QStringLiteral("code_challenge"));
    EXPECT_FALSE(challenge.isEmpty());
    EXPECT_FALSE(query.queryItemValue(QStringLiteral("state")).isEmpty());
    // Fully decoded, because the address is percent-encoded inside the query.
    EXPECT_TRUE(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)
                    .startsWith(QStringLiteral("http://127.0.0.1:")));
    // Nothing runs while the browser has the user.
    EXPECT_FALSE(flow()->working());
    EXPECT_EQ(google.listenerAddress(), QHostAddress(QHostAddress::LocalHost));

    EXPECT_EQ(browse(page), 200);
    // Needs both conditions: before the redirect is handled the flow is not working either, so
    // that alone would pass too early.
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return !model.calls.isEmpty() && !flow()->working(); }));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("completeSignIn(google)")});
    EXPECT_EQ(flow()->error(), QString());

    // The verifier matches the challenge, and the token answer's ID token went to the backend.
    ASSERT_EQ(backend.requests(kToken).size(), 1);
    const QUrlQuery form(QString::fromUtf8(backend.requests(kToken).first().body));
    const QString verifier = form.queryItemValue(QStringLiteral("code_verifier"));
    // A PKCE verifier has at least 43 characters, which is also the length of 32 bytes in unpadded
    // base64url.
    EXPECT_GE(verifier.size(), 43);
    // Repeats the S256 step as the token endpoint would: the SHA-256 of the verifier, in unpadded
    // base64url, must equal the challenge sent with the page.
    EXPECT_EQ(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
              challenge.toLatin1());
    ASSERT_EQ(backend.requests(kGoogle).size(), 1);
    const auto body = QJsonDocument::fromJson(backend.requests(kGoogle).first().body).object();
    EXPECT_EQ(body.value(QStringLiteral("id_token")).toString(),
              dev::LocalService::Options().testIdToken);
    EXPECT_EQ(body.value(QStringLiteral("device_id")).toString(), model.knownDevice()->id);
    // The listener is gone with its attempt.
    EXPECT_EQ(google.listenerPort(), 0);
}

TEST_F(GoogleSignInTest, ListenerRefusesOtherPathsAndForeignStates) {
    show(QStringLiteral("SignInView"));
    const QUrl page = pressGoogle();
    ASSERT_TRUE(page.isValid());
    const QString state = QUrlQuery(page).queryItemValue(QStringLiteral("state"));
    const quint16 port = google.listenerPort();
    ASSERT_NE(port, 0);

    // Three requests that must not end the attempt: a wrong path, a wrong state and no state at
    // all. The same port afterwards shows that the listener survived them, and the absence of
    // token requests shows that the code "abc" was not used.
    EXPECT_EQ(browse(listenerUrl(QStringLiteral("/favicon.ico"))), 404);
    EXPECT_EQ(browse(listenerUrl(QStringLiteral("/callback?code=abc&state=forged"))), 400);
    EXPECT_EQ(browse(listenerUrl(QStringLiteral("/callback?code=abc"))), 400);
    settle();
    EXPECT_EQ(google.listenerPort(), port);
    EXPECT_TRUE(backend.requests(kToken).isEmpty());

    // The right state with the provider's refusal ends the attempt, silently.
    EXPECT_EQ(browse(listenerUrl(QStringLiteral("/callback?error=access_denied&state=") + state)),
              200);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return google.listenerPort() == 0; }));
    settle();
    EXPECT_EQ(flow()->error(), QString());
    EXPECT_FALSE(flow()->working());
    EXPECT_TRUE(model.calls.isEmpty());
    EXPECT_TRUE(backend.requests(kGoogle).isEmpty());
}

TEST_F(GoogleSignInTest, TimeOutAndNewerAttemptEndSilently) {
    show(QStringLiteral("SignInView"));
    ASSERT_TRUE(pressGoogle().isValid());
    // Moves the virtual clock by the whole limit, so the attempt expires without real waiting.
    clock.advance(GoogleSignIn::kAttemptTimeout);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return google.listenerPort() == 0; }));
    settle();
    EXPECT_EQ(flow()->error(), QString());

    const QUrl first = pressGoogle();
    // Has to be read before the second press, which replaces this listener with one on another
    // port.
    const quint16 firstPort = google.listenerPort();
    const QUrl second = pressGoogle();
    ASSERT_TRUE(second.isValid());
    EXPECT_NE(google.listenerPort(), firstPort);
    settle();
    EXPECT_EQ(flow()->error(), QString());
    // The replaced attempt's redirect finds nobody listening.
    EXPECT_EQ(browse(first), 0);
    EXPECT_TRUE(backend.requests(kToken).isEmpty());

    // The older attempt's page was tried first, which shows that it neither disturbs nor ends the
    // newer one.
    EXPECT_EQ(browse(second), 200);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("completeSignIn(google)")});
}

// Connections another program opened to the listener close when the
// sign-in ends, so nothing it writes later is held; the finished attempt and
// its listener are gone at once, not kept until the next one.
TEST_F(GoogleSignInTest, TheEndOfTheSignInClosesEveryConnection) {
    show(QStringLiteral("SignInView"));
    const QUrl page = pressGoogle();
    ASSERT_TRUE(page.isValid());
    std::vector<std::unique_ptr<QTcpSocket>> others;
    // Takes all but one of the allowed connections and leaves the last for the browser's redirect.
    for (int opened = 0; opened < LoopbackRedirectListener::kMaxConnections - 1; ++opened) {
        auto& other = others.emplace_back(std::make_unique<QTcpSocket>());
        other->connectToHost(QHostAddress::LocalHost, google.listenerPort());
        ASSERT_TRUE(other->waitForConnected(5000));
    }
    // A request cut off in its first line, so one connection has data pending when the sign-in
    // ends while the others are silent.
    others.front()->write("GET /callback?state=");
    // Holds the vector by reference, so the same check serves the second set of sockets further
    // down.
    const auto allClosed = [&] {
        return std::all_of(others.begin(), others.end(), [](const auto& other) {
            return other->state() == QAbstractSocket::UnconnectedState;
        });
    };

    EXPECT_EQ(browse(page), 200);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("completeSignIn(google)")});
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !flow()->working(); }));
    EXPECT_TRUE(QuickHarness::waitFor(allClosed));
    // Carries out pending deleteLater calls now, so a listener that was only scheduled for
    // deletion does not show up in the search.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(google.findChildren<LoopbackRedirectListener*>().isEmpty());

    // The same when a newer attempt replaces the waiting one.
    ASSERT_TRUE(pressGoogle().isValid());
    // Drops the sockets of the first part, so that the check below speaks only for the three
    // opened to the waiting attempt.
    others.clear();
    for (int opened = 0; opened < 3; ++opened) {
        auto& other = others.emplace_back(std::make_unique<QTcpSocket>());
        other->connectToHost(QHostAddress::LocalHost, google.listenerPort());
        ASSERT_TRUE(other->waitForConnected(5000));
    }
    settle();
    ASSERT_TRUE(pressGoogle().isValid());
    EXPECT_TRUE(QuickHarness::waitFor(allClosed));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The one left belongs to the newer attempt, which is still waiting for its redirect.
    EXPECT_EQ(google.findChildren<LoopbackRedirectListener*>().size(), 1);
}

TEST_F(GoogleSignInTest, FailuresShowTheirTexts) {
    show(QStringLiteral("SignInView"));
    // The backend does not answer the sign-in.
    backend.script(kGoogle, dev::Answer::closeConnection());
    // The browser still gets its 200: what the backend makes of the sign-in is shown in the app
    // and not on this page.
    EXPECT_EQ(browse(pressGoogle()), 200);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !flow()->error().isEmpty(); }));
    EXPECT_EQ(flow()->error(), localized(QStringLiteral("connectFailedNetwork")));
    EXPECT_TRUE(QuickHarness::waitFor([&] { return !flow()->working(); }));

    // A refused token request sends nothing to the backend.
    backend.clearRequests();
    backend.script(kToken, dev::Answer::json(400, {{"error", "invalid_grant"}}));
    EXPECT_EQ(browse(pressGoogle()), 200);
    // Waits for the listener to go, the sign that the attempt has ended, and only then reads the
    // error text.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return google.listenerPort() == 0; }));
    settle();
    EXPECT_EQ(flow()->error(), localized(QStringLiteral("googleFailed")));
    EXPECT_TRUE(backend.requests(kGoogle).isEmpty());
    EXPECT_FALSE(flow()->working());
}

// Shown texts, text fields and buttons below `item`: what the spinner must leave uncovered.
void collectLabels(QQuickItem* item, QList<QQuickItem*>& found) {
    for (auto* child : item->childItems()) {
        if (!QuickHarness::isShown(child)) {
            continue;
        }
        const bool text = (child->inherits("QQuickText") || child->inherits("QQuickTextInput")) &&
                          !QuickHarness::text(child).isEmpty();
        if (text || child->objectName().endsWith(QStringLiteral("Button"))) {
            found.append(child);
        }
        collectLabels(child, found);
    }
}

// The item's own rectangle in scene coordinates, so that items with different parents can be
// compared.
QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// One waiting moment of the sign-in form. The name selects the branch in startWaiting and also
// becomes part of the test's name, so it may hold only characters that GoogleTest accepts there.
struct WorkingCase {
    const char* name;
    // The buttons of the form at that moment, and whether each has the primary style.
    std::vector<std::pair<const char*, bool>> buttons;
};

class WorkingState : public GoogleSignInTest, public ::testing::WithParamInterface<WorkingCase> {
protected:
    // Starts the row's flow against a backend that never answers it.
    void startWaiting(const std::string& name) {
        show(QStringLiteral("SignInView"));
        if (name == "Google") {
            // Here the listener has done its part and the browser has its page; the flow then
            // waits on the backend's sign-in endpoint.
            backend.script(kGoogle, dev::Answer::hang());
            ASSERT_EQ(browse(pressGoogle()), 200);
        } else if (name == "SendCode") {
            backend.script(QStringLiteral("/api/auth/email/start"), dev::Answer::hang());
            ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
            type(QStringLiteral("emailField"), QStringLiteral("ada@example.com"));
            ASSERT_TRUE(click(QStringLiteral("sendCodeButton")));
        } else {
            backend.script(QStringLiteral("/api/auth/email/verify"), dev::Answer::hang());
            ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
            type(QStringLiteral("emailField"), QStringLiteral("ada@example.com"));
            ASSERT_TRUE(click(QStringLiteral("sendCodeButton")));
            // Mode and working state are awaited together, so that the code is typed only after
            // the first request is over. Otherwise the wait for working at the end could be met by
            // that request.
            ASSERT_TRUE(QuickHarness::waitFor(
                [&] { return flow()->mode() == SignInFlow::Code && !flow()->working(); }));
            // No button is pressed after this: typing the complete code starts the verification by
            // itself.
            type(QStringLiteral("codeField"), QStringLiteral("123456"));
        }
        ASSERT_TRUE(QuickHarness::waitFor([&] { return flow()->working(); }));
        settle();
        // A frame lays the form out as it is now.
        harness.grab();
    }
};

// While a request waits, the spinner shows below the form, over no label, inside the view; the
// form's buttons are disabled and look it, the Google button too.
TEST_P(WorkingState, SpinnerCoversNoLabelAndButtonsLookDisabled) {
    const auto& row = GetParam();
    // An ASSERT inside the helper returns only from the helper, so this passes a fatal failure on
    // and ends the test here.
    ASSERT_NO_FATAL_FAILURE(startWaiting(row.name));

    auto* spinner = find(QStringLiteral("signInSpinner"));
    ASSERT_TRUE(shown(QStringLiteral("signInSpinner")));
    const QRectF spun = sceneRect(spinner);
    // The window's rectangle starts at the scene's origin, so it can be compared directly with the
    // spinner's mapped one.
    EXPECT_TRUE(QRectF(QPointF(0, 0), harness.window()->size()).contains(spun));
    QList<QQuickItem*> labels;
    collectLabels(harness.window()->contentItem(), labels);
    // Guards the loop below, which would pass without checking anything if the list were empty.
    EXPECT_GT(labels.size(), 5);
    for (auto* label : labels) {
        EXPECT_FALSE(sceneRect(label).intersects(spun))
            << qPrintable(label->objectName()) << " \"" << qPrintable(QuickHarness::text(label))
            << "\"";
    }

    for (const auto& [name, primary] : row.buttons) {
        auto* button = find(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_TRUE(QuickHarness::isShown(button)) << name;
        EXPECT_FALSE(button->isEnabled()) << name;
        // The two styles fade differently. A primary button carries the 0.45 in the alpha of its
        // background colour, any other in the opacity of the whole item, so each is measured where
        // it applies.
        if (primary) {
            auto* background = button->property("background").value<QQuickItem*>();
            ASSERT_NE(background, nullptr) << name;
            EXPECT_NEAR(background->property("color").value<QColor>().alphaF(), 0.45, 0.01) << name;
        } else {
            EXPECT_NEAR(button->opacity(), 0.45, 0.01) << name;
        }
    }
}

// Each row lists the buttons to check at that moment: the first form has two, one of each style,
// and the later forms have one primary button each.
INSTANTIATE_TEST_SUITE_P(
    Flows, WorkingState,
    ::testing::Values(WorkingCase{"Google", {{"emailChoiceButton", true}, {"googleButton", false}}},
                      WorkingCase{"SendCode", {{"sendCodeButton", true}}},
                      WorkingCase{"VerifyCode", {{"confirmButton", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleSignInTest, WithoutAClientIdentifierGoogleFails) {
    // Replaces the fixture's shared object for this test with one whose client identifier is
    // empty. The attempt must then fail before a page is opened.
    GoogleSignIn unconfigured(googleSettings(QString()), clock);
    GoogleSignIn::setShared(&unconfigured);
    show(QStringLiteral("SignInView"));
    ASSERT_TRUE(click(QStringLiteral("googleButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !flow()->error().isEmpty(); }));
    EXPECT_EQ(flow()->error(), localized(QStringLiteral("googleFailed")));
    EXPECT_TRUE(model.workspace.openedURLs().isEmpty());
    // Put back before the local object goes out of scope, so the shared pointer does not outlive
    // its target.
    GoogleSignIn::setShared(&google);
}

} // namespace
} // namespace tovani::ui::testing
