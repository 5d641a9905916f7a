/*
 * Writes a pending capability as compact JSON and reads it back. The keys differ from those of the
 * backend's answer, so neither form can be read by the other's parser.
 */
#include "kit/api/answers/provisioning_capability.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "kit/text/json_reading.h"

namespace tovani::kit {

std::optional<QByteArray> ProvisioningCapability::toJson() const {
    // JSON has no infinity or NaN; such an expiry could not be read back as a number, so nothing
    // is written.
    if (!std::isfinite(expiresAt)) {
        return std::nullopt;
    }
    const QJsonObject object{
        {"id", id},
        {"secret", secret},
        {"deviceId", deviceId},
        {"expiresAt", expiresAt},
        {"authMethod", authMethod},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ProvisioningCapability> ProvisioningCapability::fromJson(const QByteArray& data) {
    const auto object = parseJSONObject(data);
    if (!object) {
        return std::nullopt;
    }
    auto id = readText(*object, u"id");
    auto secret = readText(*object, u"secret");
    auto deviceId = readText(*object, u"deviceId");
    const auto expiresAt = readDouble(*object, u"expiresAt");
    auto authMethod = readText(*object, u"authMethod");
    // No defaults here: one missing field rejects the whole text. The expiry is not compared with
    // the current time, which is left to the caller.
    if (!id || !secret || !deviceId || !expiresAt || !authMethod) {
        return std::nullopt;
    }
    return ProvisioningCapability{std::move(*id), std::move(*secret), std::move(*deviceId),
                                  *expiresAt, std::move(*authMethod)};
}

} // namespace tovani::kit
