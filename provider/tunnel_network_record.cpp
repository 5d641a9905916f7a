/*
 * Turns a tunnel's record into JSON and back, treating what it reads as untrusted. toJson leaves
 * out a null resolver and an absent owner, and fromJson takes a missing key as the empty value, so
 * such a record survives the round trip. fromJson checks field by field and stops at the first bad
 * one, returning the reason as text in place of the record. The uid is written but does not come
 * back in the record. Whether the undo lines are ones a set-up would add is not checked here, only
 * that they are text.
 */
#include "provider/tunnel_network_record.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <sys/stat.h>

#include <utility>

#include "platform/runtime/json_strings.h"
#include "provider/tunnel_network_settings.h"

namespace tovani::provider {

namespace {

const QString kOwner = QStringLiteral("owner");
const QString kUser = QStringLiteral("uid");
const QString kPid = QStringLiteral("pid");
const QString kStart = QStringLiteral("start");
const QString kNamespace = QStringLiteral("netns");
const QString kDevice = QStringLiteral("device");
const QString kResolver = QStringLiteral("resolver");
const QString kKeepFilter = QStringLiteral("keepFilter");
const QString kFilter = QStringLiteral("filter");
const QString kAdded4 = QStringLiteral("added4");
const QString kAdded6 = QStringLiteral("added6");

// The text of `key`, or nothing when it is there but no text.
std::optional<QString> text(const QJsonObject& json, const QString& key) {
    const auto value = json.value(key);
    if (value.isUndefined()) {
        return QString();
    }
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

} // namespace

bool TunnelNetworkRecord::isKeepFilter(const QString& path) {
    static const QRegularExpression name(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_.-]*")));
    const QFileInfo file(path);
    // Comparing with cleanPath refuses detours: "/run/a/../b.on-demand" cleans to
    // "/run/b.on-demand" and so differs. The name pattern also refuses a bare ".on-demand", which
    // has the right ending but starts with a dot.
    return file.isAbsolute() && QDir::cleanPath(path) == path &&
           path.endsWith(QStringLiteral(".on-demand")) && name.match(file.fileName()).hasMatch();
}

QStringList& TunnelNetworkRecord::undo(const QString& family) {
    // Any family other than "-6" falls to the IPv4 list.
    return family == QStringLiteral("-6") ? undo6 : undo4;
}

QJsonObject TunnelNetworkRecord::toJson(uid_t user) const {
    QJsonObject json{{kUser, qint64(user)},
                     {kNamespace, networkNamespace},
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

std::variant<TunnelNetworkRecord, QString> TunnelNetworkRecord::fromJson(const QJsonObject& json) {
    TunnelNetworkRecord record;
    // A missing or malformed owner is not an error: without a start time that parses and a pid
    // above zero, the record reads as that of an ended tunnel.
    const auto owner = json.value(kOwner).toObject();
    bool ok = false;
    const auto start = owner.value(kStart).toString().toULongLong(&ok);
    const auto pid = owner.value(kPid).toInteger();
    if (ok && pid > 0) {
        record.owner = ProcessIdentity{pid, start};
    }
    const auto device = text(json, kDevice);
    if (!device || (!device->isEmpty() && !TunnelNetworkSettings::isDeviceName(*device))) {
        return QStringLiteral("its device is no device name a tunnel uses");
    }
    record.device = *device;
    const auto resolver = text(json, kResolver);
    if (!resolver) {
        return QStringLiteral("its resolver is no address");
    }
    if (!resolver->isEmpty()) {
        record.resolver = QHostAddress(*resolver);
        // As a set-up writes it: an IPv4 address in its usual spelling.
        if (record.resolver.protocol() != QAbstractSocket::IPv4Protocol ||
            record.resolver.toString() != *resolver) {
            return QStringLiteral("its resolver is no IPv4 address");
        }
    }
    const auto keepFilter = text(json, kKeepFilter);
    if (!keepFilter || (!keepFilter->isEmpty() && !isKeepFilter(*keepFilter))) {
        return QStringLiteral("its kill-switch file is none a configuration has");
    }
    record.keepFilter = *keepFilter;
    const auto networkNamespace = text(json, kNamespace);
    if (!networkNamespace) {
        return QStringLiteral("its network namespace is no text");
    }
    record.networkNamespace = *networkNamespace;
    const auto filter = json.value(kFilter);
    if (!filter.isUndefined() && !filter.isBool()) {
        return QStringLiteral("its filter is no yes or no");
    }
    record.filter = filter.toBool();
    for (const auto& [key, undo] : {std::pair{kAdded4, &record.undo4}, {kAdded6, &record.undo6}}) {
        const auto lines = json.value(key);
        *undo = platform::jsonStrings(lines);
        // A length that differs from the array's means entries were lost in reading, so the record
        // is refused rather than undone in part: three entries that yield two strings give 2
        // against 3.
        if (!lines.isUndefined() && (!lines.isArray() || undo->size() != lines.toArray().size())) {
            return QStringLiteral("its lines are no list of text");
        }
    }
    return record;
}

QString TunnelNetworkRecord::thisNetworkNamespace() {
    struct stat status {};
    // stat follows the link to the namespace itself, whose inode identifies it. The device goes
    // with it because an inode number is unique only within its device; device 4 and inode
    // 4026531840 give "4:4026531840".
    if (::stat("/proc/self/ns/net", &status) != 0) {
        return {};
    }
    return QStringLiteral("%1:%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino));
}

} // namespace tovani::provider
