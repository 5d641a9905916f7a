#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>

#include "provider/process_identity.h"

namespace tovani::provider {

// What one user's tunnel added to the host's network, written as it is added,
// so that whoever removes it later removes that and nothing else. Read back,
// it is only a claim of the user who wrote it: the lines are run only when
// they are among those a set-up of its device and resolver adds.
struct TunnelNetworkRecord {
    // The live tunnel that owns the set-up; none once it ended.
    std::optional<ProcessIdentity> owner;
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
    static TunnelNetworkRecord fromJson(const QJsonObject& json);
};

} // namespace tovani::provider
