#pragma once

#include <QString>

namespace tovani::kit {

// Why a sign-in step failed.
struct AuthError {
    enum class Kind {
        // An HTTP status no other case covers, or an answer that cannot be read.
        server,
        // No HTTP answer arrived.
        network,
        invalidEmail,
        // The code or identity token was refused.
        invalidCode,
        // Too many sign-in attempts.
        tooManyAttempts,
        // Too many code requests.
        rateLimited,
        accountLinkConflict,
        unavailable,
        cancelled,
    };

    Kind kind = Kind::server;
    // The HTTP status of a `server` error; 0 for the other kinds.
    int status = 0;

    static AuthError server(int status) { return {Kind::server, status}; }
    static AuthError of(Kind kind) { return {kind, 0}; }

    // Same kind, and for `server` the same status.
    bool operator==(const AuthError& other) const {
        return kind == other.kind && (kind != Kind::server || status == other.status);
    }
};

} // namespace tovani::kit
