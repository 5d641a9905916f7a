#pragma once

#include <QHash>
#include <QPointer>
#include <QString>

#include "dev/answer.h"
#include "dev/recorded_request.h"

namespace tovani::dev {

class DevBackend;

// A minimal OAuth 2.0 authorization server for Google sign-in during
// development: "/oauth/authorize" sends the browser straight back to a
// loopback redirect URI with a one-time code (there is no login page), and
// "/oauth/token" trades that code, with its PKCE (S256) verifier, for a token
// answer whose ID token the backend's own Google sign-in accepts.
class AuthorizationServer {
public:
    static constexpr auto kAuthorizePath = "/oauth/authorize";
    static constexpr auto kTokenPath = "/oauth/token";

    AuthorizationServer(DevBackend& backend, QString idToken);
    ~AuthorizationServer();
    AuthorizationServer(const AuthorizationServer&) = delete;
    AuthorizationServer& operator=(const AuthorizationServer&) = delete;

private:
    struct Grant {
        QString clientId;
        QString redirectUri;
        QString challenge;
    };

    Answer authorize(const RecordedRequest& request);
    Answer token(const RecordedRequest& request);

    QPointer<DevBackend> backend_;
    QString idToken_;
    QHash<QString, Grant> grants_;
};

} // namespace tovani::dev
