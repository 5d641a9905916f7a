#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/runtime/clock.h"

namespace tovani::ui {

// Where the Google sign-in goes, from the environment:
// TOVANI_GOOGLE_CLIENT_ID (no default: without it Google sign-in fails),
// TOVANI_GOOGLE_CLIENT_SECRET (optional; Google gives desktop clients one),
// TOVANI_GOOGLE_AUTH_URL and TOVANI_GOOGLE_TOKEN_URL (Google's endpoints by default).
struct GoogleSignInSettings {
    QString clientId;
    QString clientSecret;
    QUrl authorizationUrl{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
    QUrl tokenUrl{QStringLiteral("https://oauth2.googleapis.com/token")};

    static GoogleSignInSettings fromEnvironment();
};

// How a Google sign-in attempt ended.
struct GoogleSignInOutcome {
    enum class Kind {
        // The token answer arrived; `idToken` is its ID token, if it had one.
        answered,
        // The user declined at Google, the attempt timed out, or a newer one replaced it.
        cancelled,
        // No program took the authorization page: the desktop has no web browser.
        noBrowser,
        failed,
    };
    Kind kind = Kind::failed;
    std::optional<QString> idToken;
};

// Google sign-in in the system browser: the authorization-code flow with
// PKCE (S256), its redirect caught by a listener on 127.0.0.1, and the ID
// token read from the token answer. One attempt at a time: a new one ends
// the waiting one as cancelled, and an attempt without an answer for five
// minutes ends the same way (a closed browser tab cannot be seen).
class GoogleSignIn : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::minutes kAttemptTimeout{5};

    GoogleSignIn(GoogleSignInSettings settings, platform::Clock& clock, QObject* parent = nullptr);
    ~GoogleSignIn() override;

    // The one the screens use: the one set with setShared, else one made on
    // first use from the environment on the real clock.
    static GoogleSignIn& shared();
    static void setShared(GoogleSignIn* signIn);

    // Runs one attempt; `openBrowser` shows the authorization page and says
    // whether a handler took it.
    using OpenBrowser = std::function<QCoro::Task<bool>(QUrl)>;
    QCoro::Task<GoogleSignInOutcome> signIn(OpenBrowser openBrowser);

    // Where the waiting attempt's redirect listener listens; null and 0 when
    // no attempt waits.
    QHostAddress listenerAddress() const;
    quint16 listenerPort() const;

private:
    class Attempt;
    void finish(Attempt* attempt, GoogleSignInOutcome outcome);
    static QCoro::Task<> showPage(QPointer<GoogleSignIn> self, QPointer<Attempt> attempt,
                                  QCoro::Task<bool> opening);

    GoogleSignInSettings settings_;
    platform::Clock& clock_;
    QPointer<Attempt> attempt_;
};

} // namespace tovani::ui
