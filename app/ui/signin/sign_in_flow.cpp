/*
 * Drives the sign-in form: it keeps the mode, address, code, busy flag and the error and info
 * lines, and signals each change to them. Two routes lead in, an emailed code and Google in the
 * browser, and both bring their outcome to handleOutcome, which hands a session to the core, waits
 * for a new account, or shows an error. The work runs in static coroutines that hold the flow and
 * the core by QPointer, since either may be destroyed during a wait. After a wait they check
 * whichever of the two they go on to use.
 */
#include "app/ui/signin/sign_in_flow.h"

#include "app/ui/model/link_opener.h"
#include "app/ui/signin/code_filter.h"
#include "app/ui/signin/google_sign_in.h"
#include "app/ui/style/localized.h"
#include "kit/api/api_client.h"
#include "kit/api/app_constants.h"
#include "platform/runtime/async.h"

#include <QGuiApplication>

namespace tovani::ui {

namespace {

using Kind = kit::AuthError::Kind;

QString loginErrorText() {
    return localized(QStringLiteral("loginError"),
                     {{QStringLiteral("msg"), localized(QStringLiteral("macTryLater"))}});
}

// The error line of a refused sign-in.
QString signInErrorText(const kit::AuthError& error) {
    // Without a default, the compiler can warn when a new kind is left out. The kinds that break
    // out have no text of their own here and get the general one.
    switch (error.kind) {
    case Kind::network:
        return localized(QStringLiteral("connectFailedNetwork"));
    case Kind::invalidCode:
        return localized(QStringLiteral("emailInvalidCode"));
    case Kind::tooManyAttempts:
    case Kind::rateLimited:
        return localized(QStringLiteral("macTooManyRequests"));
    case Kind::accountLinkConflict:
        return localized(QStringLiteral("macAccountConflict"));
    case Kind::server:
    case Kind::invalidEmail:
    case Kind::unavailable:
    case Kind::cancelled:
        break;
    }
    return loginErrorText();
}

// Stands in for openURL when the core is gone: the false makes GoogleSignIn end the attempt at
// once as noBrowser instead of waiting for its time-out.
QCoro::Task<bool> notOpened() {
    co_return false;
}

} // namespace

SignInFlow::SignInFlow(QObject* parent) : QObject(parent) {}

void SignInFlow::setCore(CoreModel* core) {
    if (core_ != core) {
        core_ = core;
        emit coreChanged();
    }
}

void SignInFlow::setEmail(const QString& email) {
    if (email_ != email) {
        email_ = email;
        emit emailChanged();
    }
}

void SignInFlow::setMode(Mode mode) {
    if (mode_ != mode) {
        mode_ = mode;
        emit modeChanged();
    }
}

void SignInFlow::setCode(const QString& code) {
    if (code_ != code) {
        code_ = code;
        emit codeChanged();
    }
}

void SignInFlow::setWorking(bool working) {
    if (working_ != working) {
        working_ = working;
        emit workingChanged();
    }
}

// A new error replaces the info line and a new info the error line: two
// lines of different colours at once read as one contradicting the other.
void SignInFlow::setError(const QString& error) {
    // The two setters call each other, but only for non-empty text. The inner call passes an empty
    // string, so it goes no deeper.
    if (!error.isEmpty()) {
        setInfo({});
    }
    if (error_ != error) {
        error_ = error;
        emit errorChanged();
    }
}

void SignInFlow::setInfo(const QString& info) {
    if (!info.isEmpty()) {
        setError({});
    }
    if (info_ != info) {
        info_ = info;
        emit infoChanged();
    }
}

QUrl SignInFlow::termsUrl() const {
    return kit::AppConstants::termsURL();
}

QUrl SignInFlow::privacyUrl() const {
    return kit::AppConstants::privacyURL();
}

void SignInFlow::chooseEmail() {
    setMode(Email);
    setError({});
}

void SignInFlow::back() {
    setMode(Choose);
    setError({});
    setInfo({});
}

void SignInFlow::changeEmail() {
    setMode(Email);
    // The code belonged to the former address; the address itself stays, ready to be corrected.
    setCode({});
    setInfo({});
}

void SignInFlow::editCode(const QString& text) {
    const QString filtered = filterCode(text);
    if (filtered != text) {
        // With "1234" stored, typing "12 34" filters to "1234" again; setCode sees no change and
        // would emit nothing, leaving the space in the field.
        if (filtered == code_) {
            // The field holds more than the code: tell it to show the code again.
            emit codeChanged();
        }
        setCode(filtered);
    } else {
        setCode(text);
    }
    // A seventh digit is cut off and lands here too; runVerifyCode ignores the call while a check
    // is under way.
    if (filtered.size() == kCodeLength) {
        startVerifyCode();
    }
}

void SignInFlow::openPage(const QUrl& url) {
    if (core_) {
        platform::spawn(
            runOpenPage(this, core_->openURL(url), LinkOpener::missingProgramText(url)));
    }
}

// The parameters are taken by value so that they live in the coroutine's frame through the wait.
QCoro::Task<void> SignInFlow::runOpenPage(QPointer<SignInFlow> self, QCoro::Task<bool> opening,
                                          QString failure) {
    const bool opened = co_await std::move(opening);
    if (!opened && self) {
        self->setError(failure);
    }
}

void SignInFlow::startSendCode() {
    platform::spawn(sendCode());
}

void SignInFlow::startVerifyCode() {
    platform::spawn(verifyCode());
}

void SignInFlow::startGoogleSignIn() {
    platform::spawn(signInWithGoogle());
}

QCoro::Task<void> SignInFlow::sendCode() {
    // A member coroutine would keep a bare `this` across its waits; the static one gets a QPointer
    // that turns null when the flow is destroyed.
    return runSendCode(this);
}

QCoro::Task<void> SignInFlow::verifyCode() {
    return runVerifyCode(this);
}

QCoro::Task<void> SignInFlow::signInWithGoogle() {
    return runGoogleSignIn(this);
}

QCoro::Task<void> SignInFlow::runSendCode(QPointer<SignInFlow> self) {
    QPointer<CoreModel> core = self ? self->core_ : nullptr;
    if (!core) {
        co_return;
    }
    const QString address = self->email_.trimmed().toLower();
    if (!address.contains(u'@')) {
        self->setError(localized(QStringLiteral("emailHint")));
        co_return;
    }
    self->setEmail(address);
    self->setWorking(true);
    self->setError({});

    const auto failure = co_await core->api().startEmailSignIn(address);
    if (!self) {
        co_return;
    }
    // An empty result means the request was accepted.
    if (!failure) {
        self->setInfo(localized(QStringLiteral("emailCodeSent")));
        self->setMode(Code);
    } else if (failure->kind == Kind::invalidEmail) {
        // The mode stays as it is here, since the address has to be corrected before a code can
        // come.
        self->setError(localized(QStringLiteral("emailHint")));
    } else {
        self->setError(localized(failure->kind == Kind::rateLimited
                                     ? QStringLiteral("macTooManyRequests")
                                     : QStringLiteral("emailSendFailed")));
        // From the code form the user can enter a code sent earlier or ask again.
        self->setMode(Code);
    }
    self->setWorking(false);
}

QCoro::Task<void> SignInFlow::runVerifyCode(QPointer<SignInFlow> self) {
    QPointer<CoreModel> core = self ? self->core_ : nullptr;
    // Refusing while working keeps the sixth digit and the confirm button
    // from sending the code twice.
    if (!core || self->code_.size() != kCodeLength || self->working_) {
        co_return;
    }
    self->setWorking(true);
    self->setError({});
    // Copied before the waits, during which the fields may be edited.
    const QString email = self->email_;
    const QString code = self->code_;

    const auto device = co_await core->device();
    if (!self || !core) {
        co_return;
    }
    // The flow is not checked after this wait: handleOutcome accepts a null one, so a code already
    // accepted still signs the user in.
    const auto outcome =
        co_await core->api().verifyEmailCode(email, code, device.id, device.name, false);
    co_await handleOutcome(self, core, outcome, QStringLiteral("email"));
    if (!self) {
        co_return;
    }
    // After an error the next try starts from an empty field. setCode, unlike editCode, never
    // submits.
    if (!self->error_.isEmpty()) {
        self->setCode({});
    }
    self->setWorking(false);
}

QCoro::Task<void> SignInFlow::runGoogleSignIn(QPointer<SignInFlow> self) {
    QPointer<CoreModel> core = self ? self->core_ : nullptr;
    if (!core || QGuiApplication::topLevelWindows().isEmpty()) {
        co_return;
    }
    // The busy flag stays off while the browser is open, which may take minutes. The user can
    // start again meanwhile, and that ends this attempt as cancelled.
    self->setError({});

    // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
    const GoogleSignIn::OpenBrowser openBrowser = [core](QUrl url) {
        return core ? core->openURL(std::move(url)) : notOpened();
    };
    const auto answer = co_await GoogleSignIn::shared().signIn(openBrowser);
    if (!self || !core) {
        co_return;
    }
    using Answer = GoogleSignInOutcome::Kind;
    // No message here: a replaced attempt must not write over the lines of the one that took its
    // place.
    if (answer.kind == Answer::cancelled) {
        co_return;
    }
    if (answer.kind == Answer::noBrowser) {
        self->setError(localized(QStringLiteral("googleNoBrowser")));
        co_return;
    }
    // The token is tested as well as the kind, because it is dereferenced below.
    if (answer.kind == Answer::failed || !answer.idToken) {
        self->setError(localized(QStringLiteral("googleFailed")));
        co_return;
    }
    self->setWorking(true);
    const auto device = co_await core->device();
    if (!self || !core) {
        co_return;
    }
    const auto outcome =
        co_await core->api().signInWithGoogle(*answer.idToken, device.id, device.name, false);
    co_await handleOutcome(self, core, outcome, QStringLiteral("google"));
    if (self) {
        self->setWorking(false);
    }
}

// `self` serves only to show messages and may be null; the sign-in itself needs just `core`.
// `outcome` is a copy of its own, so its contents can be moved out.
QCoro::Task<void> SignInFlow::handleOutcome(QPointer<SignInFlow> self, QPointer<CoreModel> core,
                                            kit::AuthOutcome outcome, QString method) {
    if (!core) {
        co_return;
    }
    if (auto* result = std::get_if<kit::AuthResult>(&outcome)) {
        co_await core->completeSignIn(std::move(*result), method);
    } else if (auto* capability = std::get_if<kit::ProvisioningCapability>(&outcome)) {
        if (self) {
            self->setInfo(localized(QStringLiteral("macCreatingAccount")));
        }
        // The account is still being made, so the session comes from this wait. It may end with
        // none, which shows the general error in place of the info line.
        auto created = co_await core->pollProvisioning(std::move(*capability));
        if (created && core) {
            co_await core->completeSignIn(std::move(*created), method);
        } else if (self) {
            self->setError(loginErrorText());
        }
    } else if (self) {
        self->setError(signInErrorText(std::get<kit::AuthError>(outcome)));
    }
}

} // namespace tovani::ui
