#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

#include "kit/api/answers/device_info.h"

namespace tovani::kit {

// The account's devices in the backend's order, and how many it may use.
struct DeviceList {
    qint64 limit = 1;
    QList<DeviceInfo> devices;

    bool operator==(const DeviceList&) const = default;
};

// The devices answer; nothing unless the status is 200 and the body a JSON object.
std::optional<DeviceList> parseDeviceList(int status, const QByteArray& body);

} // namespace tovani::kit
