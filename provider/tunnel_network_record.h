#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>
#include <variant>

#include "provider/process_identity.h"

namespace tovani::provider {

// What one user's tunnel added to the host's network, written as it is added,
// so that whoever removes it later removes that and nothing else. Read back,
// it is only a claim of the user who wrote it: every field is checked before
// any of it reaches a command, and the lines are run only when they are among
// those a set-up of its device and resolver adds.
struct TunnelNetworkRecord {
    // The live tunnel that owns the set-up; none once it ended.
    std::optional<ProcessIdentity> owner;
    // The network namespace the set-up was made in (thisNetworkNamespace());
    // empty in a record an earlier version wrote.
    QString networkNamespace;
    // The TUN device it made; removed only while it is still this user's TUN device.
    QString device;
    QHostAddress resolver;
    // The kill-switch file: while it exists an unexpected end keeps the filter.
    QString keepFilter;
    // Whether it put the filter (TunnelFilter) in place.
    bool filter = false;
    // Per address family ("-4", "-6"): the `ip` lines that undo each rule and
    // route it added, in the order added.
    QStringList undo4;
    QStringList undo6;

    QStringList& undo(const QString& family);
    QJsonObject toJson(uid_t user) const;
    // The record `json` holds, or why it is none a set-up writes: a device that
    // is no device name, a resolver that is no IPv4 address, a kill-switch file
    // that is no configuration's, a field of another kind.
    static std::variant<TunnelNetworkRecord, QString> fromJson(const QJsonObject& json);

    // Whether `path` is a kill-switch file a record may name: a configuration's
    // `<folder>/<name>.on-demand`, the name of letters, digits, `_`, `.` and `-`.
    static bool isKeepFilter(const QString& path);

    // This process's network namespace, as its device and inode: it stays the
    // same for as long as the namespace exists. Empty when it cannot be told.
    static QString thisNetworkNamespace();
};

} // namespace tovani::provider
