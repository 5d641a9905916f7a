/*
 * Drives the sign-in view by clicks, typing and key presses, then checks what it shows, what it
 * sends and what it calls on the model. The backend's replies come either from fixed answers
 * scripted per path or from a local service that knows one fixed code. A typical test brings the
 * view to its email or code form, acts, waits until the flow has stopped working and then compares
 * texts, mode and request counts. Waiting comes before the checks because requests finish
 * asynchronously.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include "app/ui/style/localized.h"
#include "app/ui/signin/sign_in_flow.h"
#include "app/ui/tests/backend_quick_test.h"
#include "kit/api/answers/auth_result.h"

namespace tovani::ui::testing {
namespace {

// The tests script answers and count requests by these exact paths, so they have to match what the
// flow asks for.
const QString kStart = QStringLiteral("/api/auth/email/start");
const QString kVerify = QStringLiteral("/api/auth/email/verify");

// How many shown items below `item` have the text `text`.
int shownTexts(QQuickItem* item, const QString& text) {
    int count = 0;
    for (auto* child : item->childItems()) {
        // A child is counted by its own visibility, but its subtree is walked either way. The
        // starting item itself is not counted, so a field's own text does not add to the number.
        count += (QuickHarness::isShown(child) && QuickHarness::text(child) == text ? 1 : 0) +
                 shownTexts(child, text);
    }
    return count;
}

class SignInViewTest : public BackendQuickTest {
protected:
    SignInFlow* flow() const { return object<SignInFlow>(); }
    // A missing flow counts as not settled, so a wait cannot pass before the view has made one. An
    // idle flow is settled even before its request starts, which is why waits often pair this with
    // a request count or a model call.
    bool settled() const { return flow() && !flow()->working(); }
    // The general login error takes a second localized text as its `msg` argument, so both have to
    // be looked up to get the text that is shown.
    QString loginError() const {
        return localized(QStringLiteral("loginError"),
                         {{QStringLiteral("msg"), localized(QStringLiteral("macTryLater"))}});
    }

    // A new sign-in view in its code form for `email`, with the code sent.
    void showCodeForm(const QString& email) {
        show(QStringLiteral("SignInView"));
        // ASSERT macros need a function returning void, and a failure here leaves this helper but
        // not the test that called it.
        ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
        type(QStringLiteral("emailField"), email);
        ASSERT_TRUE(click(QStringLiteral("sendCodeButton")));
        // The mode alone does not tell that the request has ended. The second wait lasts until the
        // flow is idle, because the form is disabled while it works and would not take the next
        // input.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return flow()->mode() == SignInFlow::Code; }));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return settled(); }));
    }
};

TEST_F(SignInViewTest, NewViewOffersBothWaysWithTheTermsLine) {
    show(QStringLiteral("SignInView"));
    EXPECT_TRUE(shown(QStringLiteral("emailChoiceButton")));
    EXPECT_TRUE(shown(QStringLiteral("googleButton")));
    EXPECT_TRUE(shown(QStringLiteral("termsLine")));
    EXPECT_FALSE(shown(QStringLiteral("signInError")));
    EXPECT_FALSE(shown(QStringLiteral("signInInfo")));
    EXPECT_FALSE(shown(QStringLiteral("signInSpinner")));
    EXPECT_FALSE(shown(QStringLiteral("emailForm")));
    // The Google button's own label replaces the style's, not lies over it.
    EXPECT_EQ(shownTexts(find(QStringLiteral("googleButton")),
                         localized(QStringLiteral("continueGoogle"))),
              1);

    // The fake workspace records opened addresses in click order, so index 0 is the terms page and
    // index 1 the privacy page.
    ASSERT_TRUE(click(QStringLiteral("termsLink")));
    ASSERT_TRUE(click(QStringLiteral("privacyLink")));
    ASSERT_EQ(model.workspace.openedURLs().size(), 2);
    EXPECT_EQ(model.workspace.openedURLs()[0].path(), QStringLiteral("/terms/"));
    EXPECT_EQ(model.workspace.openedURLs()[1].path(), QStringLiteral("/privacy/"));
}

TEST_F(SignInViewTest, SendButtonNeedsAnAtSignButReturnAlwaysSubmits) {
    show(QStringLiteral("SignInView"));
    ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
    EXPECT_FALSE(find(QStringLiteral("sendCodeButton"))->isEnabled());
    type(QStringLiteral("emailField"), QStringLiteral("ada"));
    EXPECT_FALSE(find(QStringLiteral("sendCodeButton"))->isEnabled());

    // Return gets past the disabled button, so the flow has to judge the address itself: "ada"
    // brings the hint and sends no request.
    key(Qt::Key_Return);
    EXPECT_EQ(textOf(QStringLiteral("signInError")), localized(QStringLiteral("emailHint")));
    EXPECT_EQ(requestsOn(kStart), 0);

    // Typing adds to what the field holds, so the address is now "ada@". The button asks for no
    // more than the at sign.
    type(QStringLiteral("emailField"), QStringLiteral("@"));
    EXPECT_TRUE(find(QStringLiteral("sendCodeButton"))->isEnabled());

    // Back keeps the address for the next time.
    ASSERT_TRUE(click(QStringLiteral("emailBackButton")));
    // Going back drops the error although the address stays.
    EXPECT_FALSE(shown(QStringLiteral("signInError")));
    ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
    EXPECT_EQ(textOf(QStringLiteral("emailField")), QStringLiteral("ada@"));
}

TEST_F(SignInViewTest, CodeRequestOutcomes) {
    struct Case {
        const char* name;
        // Each row sets an answer, which is what makes the unchecked dereference in the loop
        // valid.
        std::optional<dev::Answer> answer;
        QString error;
        QString info;
        SignInFlow::Mode mode;
    };
    // A refused address is the one outcome that stays on the email form. The rate limit, the
    // server errors and the dropped connection go on to the code form, with an error in place of
    // the "code sent" line.
    const QList<Case> cases{
        {"sent",
         dev::Answer::json(200, {{"ok", true}}),
         {},
         localized(QStringLiteral("emailCodeSent")),
         SignInFlow::Code},
        {"no answer is no code sent",
         dev::Answer::closeConnection(),
         localized(QStringLiteral("emailSendFailed")),
         {},
         SignInFlow::Code},
        {"invalid address",
         dev::Answer::json(400, {{"error", "invalid_email"}}),
         localized(QStringLiteral("emailHint")),
         {},
         SignInFlow::Email},
        {"rate limited",
         dev::Answer::json(429, {{"error", "rate_limited"}}),
         localized(QStringLiteral("macTooManyRequests")),
         {},
         SignInFlow::Code},
        {"server error",
         dev::Answer::json(500, {}),
         localized(QStringLiteral("emailSendFailed")),
         {},
         SignInFlow::Code},
        {"unavailable",
         dev::Answer::json(503, {}),
         localized(QStringLiteral("emailSendFailed")),
         {},
         SignInFlow::Code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per row lets the wait below start from zero and makes the first recorded
        // request the one this row sent. The answer is scripted before the button is pressed, so
        // it is ready when the request arrives.
        backend.clearRequests();
        backend.script(kStart, *c.answer);
        show(QStringLiteral("SignInView"));
        ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
        // The blanks and capitals show that trimming and lowercasing reach both the request body
        // and the flow's own address.
        type(QStringLiteral("emailField"), QStringLiteral("  Ada.Lovelace@Example.COM "));
        ASSERT_TRUE(click(QStringLiteral("sendCodeButton")));
        // The request count is needed because the flow is also settled just before it starts
        // sending.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return requestsOn(kStart) > 0 && settled(); }));

        const auto body = QJsonDocument::fromJson(backend.requests(kStart).first().body).object();
        EXPECT_EQ(body.value(QStringLiteral("email")).toString(),
                  QStringLiteral("ada.lovelace@example.com"));
        // The field shows the normalised address, whatever the answer.
        EXPECT_EQ(flow()->email(), QStringLiteral("ada.lovelace@example.com"));
        EXPECT_EQ(flow()->error(), c.error);
        EXPECT_EQ(flow()->info(), c.info);
        EXPECT_EQ(flow()->mode(), c.mode);
        // The error line is visible exactly when the row expects an error text; an empty one
        // leaves no line behind.
        EXPECT_EQ(shown(QStringLiteral("signInError")), !c.error.isEmpty());
        EXPECT_EQ(shown(QStringLiteral("codeForm")), c.mode == SignInFlow::Code);
    }
}

TEST_F(SignInViewTest, CodeFieldKeepsSixDigitsAndVerifiesAtTheSixthWithOneRequest) {
    dev::LocalService::Options options;
    options.fixedEmailCode = QStringLiteral("123456");
    // With no pending polls the account is ready at once, so the model sees the completed sign-in
    // without a provisioning call before it.
    options.pendingPolls = 0;
    startService(options);
    showCodeForm(QStringLiteral("ada@example.com"));

    // The filter works on the field's whole content: "12a3" leaves "123", and "45" then makes five
    // digits, one short of enabling the button.
    type(QStringLiteral("codeField"), QStringLiteral("12a3"));
    EXPECT_EQ(textOf(QStringLiteral("codeField")), QStringLiteral("123"));
    type(QStringLiteral("codeField"), QStringLiteral("45"));
    EXPECT_FALSE(find(QStringLiteral("confirmButton"))->isEnabled());

    // The sixth digit starts the verification; the confirm button pressed at
    // once does not send a second request.
    type(QStringLiteral("codeField"), QStringLiteral("6"));
    // Calling the flow itself gets past a button that may already be disabled, so it is the flow's
    // own guard that is tested.
    flow()->startVerifyCode();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return settled() && !model.calls.isEmpty(); }));
    // A second request would arrive late, so it gets time to show up before the count is checked.
    settle();
    EXPECT_EQ(requestsOn(kVerify), 1);
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("completeSignIn(email)")});
    const auto body = QJsonDocument::fromJson(backend.requests(kVerify).first().body).object();
    EXPECT_EQ(body.value(QStringLiteral("code")).toString(), QStringLiteral("123456"));
    EXPECT_EQ(body.value(QStringLiteral("device_id")).toString(), model.knownDevice()->id);
    // The default of true makes a missing or non-boolean field fail as well: the request has to
    // state false outright.
    EXPECT_FALSE(body.value(QStringLiteral("email_marketing")).toBool(true));
}

TEST_F(SignInViewTest, FullWidthDigitsArriveAsTheCode) {
    dev::LocalService::Options options;
    options.fixedEmailCode = QStringLiteral("123456");
    options.pendingPolls = 0;
    startService(options);
    showCodeForm(QStringLiteral("ada@example.com"));

    // The whole code is set in one edit, three full-width digits and three Arabic-Indic ones. They
    // become 123456, which the service accepts, and reaching six digits starts the verification
    // without a button.
    flow()->editCode(QStringLiteral("\uff11\uff12\uff13\u0664\u0665\u0666"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty() && settled(); }));
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("completeSignIn(email)")});
}

// Only the newer of the error and info lines shows: the wrong code's error
// replaces "code sent", and a new code sent replaces the error.
TEST_F(SignInViewTest, WrongCodeEmptiesTheFieldAndChangeEmailKeepsTheError) {
    dev::LocalService::Options options;
    options.fixedEmailCode = QStringLiteral("123456");
    startService(options);
    showCodeForm(QStringLiteral("ada@example.com"));
    ASSERT_TRUE(shown(QStringLiteral("signInInfo")));

    // Six digits that differ from the service's fixed code, so the verification starts by itself
    // and is turned down.
    type(QStringLiteral("codeField"), QStringLiteral("999999"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return requestsOn(kVerify) == 1 && settled(); }));
    EXPECT_EQ(textOf(QStringLiteral("signInError")), localized(QStringLiteral("emailInvalidCode")));
    EXPECT_TRUE(shown(QStringLiteral("signInError")));
    EXPECT_FALSE(shown(QStringLiteral("signInInfo")));
    // The flow empties the info text; the view does not merely hide it.
    EXPECT_EQ(flow()->info(), QString());
    EXPECT_EQ(textOf(QStringLiteral("codeField")), QString());
    EXPECT_FALSE(find(QStringLiteral("confirmButton"))->isEnabled());
    EXPECT_TRUE(model.calls.isEmpty());

    ASSERT_TRUE(click(QStringLiteral("resendButton")));
    // The count is two because showCodeForm already sent the first code.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return requestsOn(kStart) == 2 && settled(); }));
    EXPECT_EQ(textOf(QStringLiteral("signInInfo")), localized(QStringLiteral("emailCodeSent")));
    EXPECT_FALSE(shown(QStringLiteral("signInError")));

    // The failed code left the field empty, so the same six digits can be typed again and start a
    // second verification.
    type(QStringLiteral("codeField"), QStringLiteral("999999"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return requestsOn(kVerify) == 2 && settled(); }));
    ASSERT_TRUE(shown(QStringLiteral("signInError")));

    // The second failure has put an error back on screen, which is what lets this step show that
    // changing the form keeps it.
    ASSERT_TRUE(click(QStringLiteral("changeEmailButton")));
    EXPECT_TRUE(shown(QStringLiteral("emailForm")));
    EXPECT_TRUE(shown(QStringLiteral("signInError")));
    EXPECT_FALSE(shown(QStringLiteral("signInInfo")));
}

TEST_F(SignInViewTest, VerificationFailuresShowTheirTexts) {
    struct Case {
        const char* name;
        dev::Answer answer;
        QString error;
    };
    // The status picks the text: 429 and 409 have their own, 500 falls to the general login error,
    // and a dropped connection is reported as a network problem.
    const QList<Case> cases{
        {"no answer", dev::Answer::closeConnection(),
         localized(QStringLiteral("connectFailedNetwork"))},
        {"too many attempts", dev::Answer::json(429, {}),
         localized(QStringLiteral("macTooManyRequests"))},
        {"account conflict", dev::Answer::json(409, {}),
         localized(QStringLiteral("macAccountConflict"))},
        {"server error", dev::Answer::json(500, {}), loginError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clearRequests();
        // Both paths are scripted in each round, since the code form is reached through a
        // successful start request before the verification can fail.
        backend.script(kStart, dev::Answer::json(200, {{"ok", true}}));
        backend.script(kVerify, c.answer);
        showCodeForm(QStringLiteral("ada@example.com"));
        type(QStringLiteral("codeField"), QStringLiteral("123456"));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return requestsOn(kVerify) > 0 && settled(); }));
        EXPECT_EQ(flow()->error(), c.error);
        // The code is emptied on each of these failures, not just on a wrong code, and the model
        // is not told of a sign-in.
        EXPECT_EQ(flow()->code(), QString());
        EXPECT_TRUE(model.calls.isEmpty());
    }
}

TEST_F(SignInViewTest, PendingAccountIsWaitedForOrGivenUp) {
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "given up");
        // Both rounds share one model. Calls left from the first would end the second round's wait
        // at once, and a leftover result would turn "given up" into "created".
        model.calls.clear();
        model.provisioningResult.reset();
        if (created) {
            kit::AuthResult result;
            result.token = QStringLiteral("session-token");
            model.provisioningResult = result;
        }
        dev::LocalService::Options options;
        options.fixedEmailCode = QStringLiteral("123456");
        // Pending polls make the service report an account that is not ready yet, which sends the
        // flow to the model's pollProvisioning. The result set above, or its absence, decides how
        // that wait ends.
        options.pendingPolls = 3;
        startService(options);
        // Gives new.user1 in the first round and new.user0 in the second, so the rounds do not
        // share an address.
        showCodeForm(QStringLiteral("new.user%1@example.com").arg(int(created)));
        type(QStringLiteral("codeField"), QStringLiteral("123456"));
        // The polling call is recorded while the wait still runs, so a non-empty list is not
        // enough and the flow has to be settled too.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty() && settled(); }));

        if (created) {
            EXPECT_EQ(flow()->info(), localized(QStringLiteral("macCreatingAccount")));
            // The order counts: the sign-in is completed after the poll has delivered the account.
            EXPECT_EQ(model.calls, (QStringList{QStringLiteral("pollProvisioning"),
                                                QStringLiteral("completeSignIn(email)")}));
            EXPECT_EQ(flow()->error(), QString());
        } else {
            EXPECT_EQ(model.calls, QStringList{QStringLiteral("pollProvisioning")});
            EXPECT_EQ(flow()->error(), loginError());
            EXPECT_EQ(flow()->info(), QString()) << "the newer error replaces the wait's info";
            EXPECT_EQ(flow()->code(), QString());
        }
    }
}

// Each field takes the focus when its form shows, and its placeholder stays in sight while the
// field is empty, focus or not; typed text replaces it.
TEST_F(SignInViewTest, EmptyFieldsShowTheirPlaceholderWhileFocused) {
    struct Field {
        const char* name;
        const char* placeholder;
        const char* typed;
    };
    const Field fields[] = {
        {"emailField", "emailLabel", "a"},
        {"codeField", "emailCodeField", "1"},
    };
    for (const auto& row : fields) {
        // The code field exists for the user only after a code was requested, so its row takes the
        // longer way through the email form.
        if (QString::fromLatin1(row.name) == QStringLiteral("codeField")) {
            showCodeForm(QStringLiteral("ada@example.com"));
        } else {
            show(QStringLiteral("SignInView"));
            ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
        }
        auto* field = find(QString::fromLatin1(row.name));
        ASSERT_NE(field, nullptr) << row.name;
        ASSERT_TRUE(QuickHarness::waitFor([&] { return field->hasActiveFocus(); })) << row.name;
        const QString placeholder = localized(QString::fromLatin1(row.placeholder));
        // Exactly one, so a placeholder drawn twice, by the style and by the view, fails as well
        // as a missing one.
        EXPECT_EQ(shownTexts(field, placeholder), 1) << row.name;

        type(QString::fromLatin1(row.name), QString::fromLatin1(row.typed));
        EXPECT_EQ(shownTexts(field, placeholder), 0) << row.name;
    }
}

// The code field's placeholder sits in the middle, where the caret of an empty field is: the
// focused empty field shows its caret just before the placeholder, never across it.
TEST_F(SignInViewTest, TheCodeCaretShowsBesideThePlaceholder) {
    showCodeForm(QStringLiteral("ada@example.com"));
    auto* field = find(QStringLiteral("codeField"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return field->hasActiveFocus(); }));
    auto* caret = find(QStringLiteral("codeCaret"));
    ASSERT_NE(caret, nullptr);
    // Opacity is checked too, since a faded-out item still reports itself as visible. The callers
    // wait on this instead of reading it once, so the moment of the check does not matter.
    const auto caretShown = [&] {
        return caret->isVisible() && caret->opacity() > 0;
    };
    auto* placeholder = find(QStringLiteral("codePlaceholder"));
    ASSERT_TRUE(QuickHarness::isShown(placeholder));
    EXPECT_TRUE(QuickHarness::waitFor(caretShown));
    // The placeholder item can be wider than its words, so the text's box is worked out from the
    // drawn width. An item 200 wide with 80 of text starts its words at (200 - 80) / 2 = 60. Scene
    // coordinates then make the box comparable with the caret, which may have another parent.
    const qreal words = placeholder->property("contentWidth").toReal();
    const QRectF text = placeholder->mapRectToScene(
        QRectF((placeholder->width() - words) / 2, 0, words, placeholder->height()));
    const QRectF bar = caret->mapRectToScene(QRectF(0, 0, caret->width(), caret->height()));
    EXPECT_FALSE(bar.intersects(text)) << "caret at " << bar.x() << ", text from " << text.x();
    EXPECT_LT(bar.right(), text.left());
    // Together with the line above this sets a narrow band: for text starting at 60, the caret's
    // right edge lies below 60 and its left edge above 48.
    EXPECT_GT(bar.left(), text.left() - 12);

    type(QStringLiteral("codeField"), QStringLiteral("1"));
    // The caret has to outlive the placeholder, which goes at the first digit.
    EXPECT_TRUE(QuickHarness::waitFor(caretShown));
    EXPECT_FALSE(shown(QStringLiteral("codePlaceholder")));
}

TEST_F(SignInViewTest, FormIsDisabledWithASpinnerWhileARequestRuns) {
    using namespace std::chrono_literals;
    // The delay keeps the request running long enough for the busy state to be seen and checked.
    backend.script(kStart, dev::Answer::json(200, {{"ok", true}}).after(400ms));
    show(QStringLiteral("SignInView"));
    ASSERT_TRUE(click(QStringLiteral("emailChoiceButton")));
    type(QStringLiteral("emailField"), QStringLiteral("ada@example.com"));
    ASSERT_TRUE(click(QStringLiteral("sendCodeButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return flow()->working(); }));
    EXPECT_TRUE(shown(QStringLiteral("signInSpinner")));
    EXPECT_FALSE(find(QStringLiteral("signInForm"))->isEnabled());
    // The back button sits in the disabled form and cannot be clicked, while the terms link still
    // answers during the request.
    EXPECT_FALSE(click(QStringLiteral("emailBackButton")));
    EXPECT_TRUE(click(QStringLiteral("termsLink")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return settled(); }));
    EXPECT_TRUE(find(QStringLiteral("signInForm"))->isEnabled());
}

} // namespace
} // namespace tovani::ui::testing
