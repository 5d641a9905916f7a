#include "app/ui/signin/google_sign_in.h"

#include "app/ui/signin/loopback_redirect_listener.h"
#include "platform/runtime/async.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/quiet_categories.h"
#include "platform/runtime/real_clock.h"
#include "platform/runtime/secure_random.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QOAuth2AuthorizationCodeFlow>
#include <QUrlQuery>

#include <memory>

namespace tovani::ui {

namespace {

GoogleSignIn*& installed() {
    static GoogleSignIn* signIn = nullptr;
    return signIn;
}

QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// 32 random bytes as URL-safe text; nothing when the system has no randomness to give.
std::optional<QString> randomText() {
    const auto bytes = platform::secureRandomBytes(32);
    return bytes ? std::optional(base64Url(*bytes)) : std::nullopt;
}

} // namespace

// One sign-in attempt: the flow, its redirect listener, its time-out and the
// completion its caller awaits.
class GoogleSignIn::Attempt : public QObject {
public:
    Attempt(const GoogleSignInSettings& settings, platform::Clock& clock, QObject* parent)
        : QObject(parent), listener(new LoopbackRedirectListener(clock, this)), flow(this) {
        flow.setClientIdentifier(settings.clientId);
        if (!settings.clientSecret.isEmpty()) {
            flow.setClientIdentifierSharedKey(settings.clientSecret);
        }
        flow.setAuthorizationUrl(settings.authorizationUrl);
        flow.setAccessTokenUrl(settings.tokenUrl);
        flow.setScope(QStringLiteral("openid email"));
        flow.setReplyHandler(listener);
    }

    LoopbackRedirectListener* listener;
    QOAuth2AuthorizationCodeFlow flow;
    platform::Completion<GoogleSignInOutcome> done;
    std::unique_ptr<platform::TimerHandle> timeout;
    bool finished = false;
};

GoogleSignInSettings GoogleSignInSettings::fromEnvironment() {
    GoogleSignInSettings settings;
    settings.clientId = qEnvironmentVariable("TOVANI_GOOGLE_CLIENT_ID").trimmed();
    settings.clientSecret = qEnvironmentVariable("TOVANI_GOOGLE_CLIENT_SECRET").trimmed();
    const QString authorization = qEnvironmentVariable("TOVANI_GOOGLE_AUTH_URL").trimmed();
    if (!authorization.isEmpty()) {
        settings.authorizationUrl = QUrl(authorization);
    }
    const QString token = qEnvironmentVariable("TOVANI_GOOGLE_TOKEN_URL").trimmed();
    if (!token.isEmpty()) {
        settings.tokenUrl = QUrl(token);
    }
    return settings;
}

GoogleSignIn::GoogleSignIn(GoogleSignInSettings settings, platform::Clock& clock, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), clock_(clock) {
    // The flow's debug lines carry the authorization page's address with its
    // state and PKCE challenge. Its warnings carry none of them.
    platform::keepDebugOff(QByteArrayLiteral("qt.networkauth"));
}

GoogleSignIn::~GoogleSignIn() {
    if (attempt_) {
        finish(attempt_, {GoogleSignInOutcome::Kind::cancelled, std::nullopt});
    }
}

GoogleSignIn& GoogleSignIn::shared() {
    if (installed()) {
        return *installed();
    }
    // Goes with the application object, before the statics its sockets need.
    static auto* fromEnvironment =
        new GoogleSignIn(GoogleSignInSettings::fromEnvironment(), platform::RealClock::shared(),
                         QCoreApplication::instance());
    return *fromEnvironment;
}

void GoogleSignIn::setShared(GoogleSignIn* signIn) {
    installed() = signIn;
}

QHostAddress GoogleSignIn::listenerAddress() const {
    return attempt_ ? attempt_->listener->address() : QHostAddress();
}

quint16 GoogleSignIn::listenerPort() const {
    return attempt_ ? attempt_->listener->port() : 0;
}

void GoogleSignIn::finish(Attempt* attempt, GoogleSignInOutcome outcome) {
    // The time-out may be what finishes it: its timer goes with the attempt, later.
    if (attempt->finished) {
        return;
    }
    attempt->finished = true;
    if (attempt_ == attempt) {
        attempt_ = nullptr;
    }
    // Resumes the caller from the event loop, not from inside the listener's
    // or the flow's own handlers; the attempt goes with it.
    QMetaObject::invokeMethod(
        this, [done = attempt->done, outcome]() mutable { done.complete(outcome); },
        Qt::QueuedConnection);
    // The listener has answered the request that finished it, if one did:
    // every connection closes now and the rest goes with the attempt.
    attempt->listener->stopListening();
    attempt->listener->disconnect(this);
    attempt->flow.disconnect(this);
    attempt->deleteLater();
}

QCoro::Task<> GoogleSignIn::showPage(QPointer<GoogleSignIn> self, QPointer<Attempt> attempt,
                                     QCoro::Task<bool> opening) {
    const bool opened = co_await std::move(opening);
    if (!opened && self && attempt) {
        self->finish(attempt, {GoogleSignInOutcome::Kind::noBrowser, std::nullopt});
    }
}

QCoro::Task<GoogleSignInOutcome> GoogleSignIn::signIn(OpenBrowser openBrowser) {
    using Kind = GoogleSignInOutcome::Kind;
    if (attempt_) {
        finish(attempt_, {Kind::cancelled, std::nullopt});
    }
    const auto verifier = randomText();
    const auto state = randomText();
    if (settings_.clientId.isEmpty() || !settings_.authorizationUrl.isValid() ||
        !settings_.tokenUrl.isValid() || !verifier || !state) {
        co_return GoogleSignInOutcome{Kind::failed, std::nullopt};
    }

    auto* attempt = new Attempt(settings_, clock_, this);
    if (!attempt->listener->isListening()) {
        attempt->deleteLater();
        co_return GoogleSignInOutcome{Kind::failed, std::nullopt};
    }
    attempt_ = attempt;
    const QString challenge =
        base64Url(QCryptographicHash::hash(verifier->toLatin1(), QCryptographicHash::Sha256));
    // Qt's flow has no PKCE of its own: the challenge goes with the
    // authorization request and the verifier with the token request.
    attempt->flow.setModifyParametersFunction(
        [challenge, verifier = *verifier](QAbstractOAuth::Stage stage,
                                          QMultiMap<QString, QVariant>* parameters) {
            if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
                parameters->insert(QStringLiteral("code_challenge"), challenge);
                parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
            } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
                parameters->insert(QStringLiteral("code_verifier"), verifier);
            }
        });
    attempt->flow.setState(*state);
    attempt->listener->setExpectedState(*state);

    const QPointer<Attempt> guard(attempt);
    connect(attempt->listener, &LoopbackRedirectListener::callbackReceived, this,
            [this, guard](const QVariantMap& values) {
                if (!guard) {
                    return;
                }
                const QString error = values.value(QStringLiteral("error")).toString();
                if (error == QLatin1String("access_denied")) {
                    finish(guard, {Kind::cancelled, std::nullopt});
                } else if (!error.isEmpty() || values.value(QStringLiteral("code")).isNull()) {
                    finish(guard, {Kind::failed, std::nullopt});
                }
                // With a code the flow now asks for the tokens.
            });
    connect(attempt->listener, &LoopbackRedirectListener::tokenAnswerReceived, this,
            [this, guard](const std::optional<QString>& idToken) {
                if (guard) {
                    finish(guard, {idToken ? Kind::answered : Kind::failed, idToken});
                }
            });
    connect(&attempt->flow, &QOAuth2AuthorizationCodeFlow::authorizeWithBrowser, this,
            [this, guard, openBrowser](const QUrl& url) {
                if (guard) {
                    platform::spawn(showPage(this, guard, openBrowser(url)));
                }
            });
    attempt->timeout = clock_.schedule(kAttemptTimeout, [this, guard] {
        if (guard) {
            finish(guard, {Kind::cancelled, std::nullopt});
        }
    });

    const platform::Completion<GoogleSignInOutcome> done = attempt->done;
    attempt->flow.grant();
    co_return co_await done;
}

} // namespace tovani::ui
