#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace tovani::kit {

// One device of the account, identified by `id`.
struct DeviceInfo {
    QString id;
    // Empty when the backend gives none.
    QString name;
    std::optional<QDateTime> createdAt;
    // The device the request came from.
    bool current = false;
    bool active = true;

    bool operator==(const DeviceInfo&) const = default;
};

} // namespace tovani::kit
