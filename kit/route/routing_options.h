#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace tovani::kit {

// What the Xray configuration needs from the user's settings.
struct RoutingOptions {
    // Country whose national top-level domain goes direct; empty for none.
    QString localCountry;
    // Split-tunnelling sites, already normalised; each goes direct, in order.
    QStringList splitDomains;
    // Backend base URLs; their hosts stay inside the tunnel.
    QList<QUrl> apiBases;

    friend bool operator==(const RoutingOptions&, const RoutingOptions&) = default;
};

} // namespace tovani::kit
