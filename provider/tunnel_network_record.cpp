#include "provider/tunnel_network_record.h"

#include <QJsonArray>

#include "platform/runtime/json_strings.h"

namespace tovani::provider {

namespace {

const QString kOwner = QStringLiteral("owner");
const QString kUser = QStringLiteral("uid");
const QString kPid = QStringLiteral("pid");
const QString kStart = QStringLiteral("start");
const QString kDevice = QStringLiteral("device");
const QString kResolver = QStringLiteral("resolver");
const QString kKeepFilter = QStringLiteral("keepFilter");
const QString kFilter = QStringLiteral("filter");
const QString kAdded4 = QStringLiteral("added4");
const QString kAdded6 = QStringLiteral("added6");

} // namespace

QStringList& TunnelNetworkRecord::undo(const QString& family) {
    return family == QStringLiteral("-6") ? undo6 : undo4;
}

QJsonObject TunnelNetworkRecord::toJson(uid_t user) const {
    QJsonObject json{{kUser, qint64(user)},
                     {kDevice, device},
                     {kKeepFilter, keepFilter},
                     {kFilter, filter},
                     {kAdded4, QJsonArray::fromStringList(undo4)},
                     {kAdded6, QJsonArray::fromStringList(undo6)}};
    if (!resolver.isNull()) {
        json.insert(kResolver, resolver.toString());
    }
    if (owner) {
        // The start time as text: a JSON number loses digits past 2^53.
        json.insert(kOwner,
                    QJsonObject{{kPid, owner->pid}, {kStart, QString::number(owner->startTime)}});
    }
    return json;
}

TunnelNetworkRecord TunnelNetworkRecord::fromJson(const QJsonObject& json) {
    TunnelNetworkRecord record;
    const auto owner = json.value(kOwner).toObject();
    bool ok = false;
    const auto start = owner.value(kStart).toString().toULongLong(&ok);
    const auto pid = owner.value(kPid).toInteger();
    if (ok && pid > 0) {
        record.owner = ProcessIdentity{pid, start};
    }
    record.device = json.value(kDevice).toString();
    record.resolver = QHostAddress(json.value(kResolver).toString());
    record.keepFilter = json.value(kKeepFilter).toString();
    record.filter = json.value(kFilter).toBool();
    record.undo4 = platform::jsonStrings(json.value(kAdded4));
    record.undo6 = platform::jsonStrings(json.value(kAdded6));
    return record;
}

} // namespace tovani::provider
