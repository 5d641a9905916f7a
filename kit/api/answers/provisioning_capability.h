#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovani::kit {

// The right to poll for an account the backend is still creating.
struct ProvisioningCapability {
    QString id;
    // Sent back with every poll.
    QString secret;
    QString deviceId;
    // Seconds since 1970.
    double expiresAt = 0;
    // "email", "google" or "apple".
    QString authMethod;

    bool operator==(const ProvisioningCapability&) const = default;

    // One JSON object with the keys "id", "secret", "deviceId", "expiresAt" and
    // "authMethod"; nothing when `expiresAt` is not finite (JSON cannot carry it).
    std::optional<QByteArray> toJson() const;
    // All five keys with their own JSON types are required.
    static std::optional<ProvisioningCapability> fromJson(const QByteArray& data);
};

} // namespace tovani::kit
