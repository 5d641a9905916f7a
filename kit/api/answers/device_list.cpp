/*
 * Reads the devices answer into a limit and a list of devices. A wrong status or an unreadable
 * body gives nothing at all, while trouble inside "devices" still returns the limit with fewer
 * devices or none.
 */
#include "kit/api/answers/device_list.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

// Beyond this many seconds from 1970 the time has no place in a QDateTime.
constexpr double kLatestSeconds = 9.0e15;

std::optional<QDateTime> readTime(const QJsonObject& object, QStringView key) {
    const auto seconds = readDouble(object, key);
    // The negated comparison also rejects NaN, for which every ordering is false. The bound keeps
    // the product below in 64 bits: 9.0e15 seconds are 9.0e18 milliseconds, under the maximum of
    // about 9.22e18.
    if (!seconds || !(std::abs(*seconds) < kLatestSeconds)) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(std::llround(*seconds * 1000), Qt::UTC);
}

std::optional<DeviceInfo> parseDevice(const QJsonObject& object) {
    auto id = readText(object, u"device_id");
    // The identifier is the one field a device cannot do without; the others fall back to
    // defaults.
    if (!id) {
        return std::nullopt;
    }
    DeviceInfo device;
    device.id = std::move(*id);
    device.name = readText(object, u"name").value_or(QString());
    device.createdAt = readTime(object, u"created_at");
    device.current = readBool(object, u"current").value_or(false);
    device.active = readBool(object, u"active").value_or(true);
    return device;
}

} // namespace

std::optional<DeviceList> parseDeviceList(int status, const QByteArray& body) {
    if (status != 200) {
        return std::nullopt;
    }
    const auto object = parseJSONObject(body);
    if (!object) {
        return std::nullopt;
    }
    DeviceList list;
    list.limit = readInteger(*object, u"limit").value_or(1);
    const QJsonValue devices = object->value(u"devices");
    if (!devices.isArray()) {
        return list;
    }
    const QJsonArray elements = devices.toArray();
    // One element that is not an object empties the whole list, whereas an object without
    // "device_id" is merely skipped below. So [A, 5] gives no devices, but [A, {}] gives A.
    if (!std::all_of(elements.begin(), elements.end(),
                     [](const QJsonValue& element) { return element.isObject(); })) {
        return list;
    }
    for (const QJsonValue& element : elements) {
        if (auto device = parseDevice(element.toObject())) {
            list.devices.append(std::move(*device));
        }
    }
    return list;
}

} // namespace tovani::kit
