#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tovani::kit {

// A completed sign-in: the account's token and first connection link.
struct AuthResult {
    QString token;
    QString config;
    QString accountId;
    std::optional<QString> email;
    bool emailOptin = false;
    // The backend's device-limited flag for this device.
    bool deviceLimited = false;
    qint64 deviceLimit = 1;

    bool operator==(const AuthResult&) const = default;
};

// A sign-in answer's object; nothing unless "token", "config" and "account_id"
// are texts that are not empty.
std::optional<AuthResult> parseAuthResult(const std::optional<QJsonObject>& object);

} // namespace tovani::kit
