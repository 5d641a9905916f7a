#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovani::dev {

// One exit location the development backend offers.
struct ExitSite {
    QString code;
    QString city;
    // "ok", "busy", "full" or "unavailable".
    QString status;
    bool recommended = false;

    bool canServe() const { return status == u"ok" || status == u"busy"; }
    bool operator==(const ExitSite&) const = default;
};

// The offered exit locations, the default first.
const QList<ExitSite>& exitSites();
std::optional<ExitSite> exitSite(const QString& code);

// The VLESS links of `site` for the account `accountId`: Reality over TCP on two
// hosts, then TLS over XHTTP when `xhttp` is set. The hosts are under ".test",
// which never resolves: the links are for development runs, not for traffic.
QStringList routeLinks(const QString& accountId, const ExitSite& site, bool xhttp);

} // namespace tovani::dev
