/*
 * Holds the fixed table of exit locations and builds the VLESS links for one of them. User IDs,
 * hosts and keys are all derived from the inputs, with no randomness or stored state, so the same
 * account and site give the same links on each run.
 */
#include "dev/route_links.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUuid>

namespace tovani::dev {

namespace {

// Part of the input to each account's user ID: changing it changes the links of all accounts.
const QUuid kAccountNamespace(QStringLiteral("{6f1d1f3e-3c55-4a7e-9d58-2b1f0c7a9e41}"));

// Site DE with number 1 gives "de1.edge.tovani.test".
QString host(const ExitSite& site, int number) {
    return site.code.toLower() + QString::number(number) + QStringLiteral(".edge.tovani.test");
}

// A stand-in for the server's public key, fixed per host.
QString publicKeyFor(const QString& hostName) {
    const QByteArray digest =
        QCryptographicHash::hash("tovani-dev:" + hostName.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Encoding keeps spaces in city names from breaking the link: "New York 1" becomes
// "#New%20York%201".
QString fragment(const QString& name) {
    return u'#' + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

QString realityLink(const QString& user, const QString& hostName, const QString& name) {
    return QStringLiteral("vless://") + user + u'@' + hostName +
           QStringLiteral(":443?encryption=none&security=reality&type=tcp&sni=www.example.com"
                          "&fp=chrome&pbk=") +
           publicKeyFor(hostName) + QStringLiteral("&sid=a1b2&flow=xtls-rprx-vision") +
           fragment(name);
}

// Here the host itself is the TLS server name, unlike the Reality link, and the path "/x" is sent
// encoded as "%2Fx".
QString xhttpLink(const QString& user, const QString& hostName, const QString& name) {
    return QStringLiteral("vless://") + user + u'@' + hostName +
           QStringLiteral(":443?encryption=none&security=tls&type=xhttp&sni=") + hostName +
           QStringLiteral("&path=%2Fx&mode=auto") + fragment(name);
}

} // namespace

const QList<ExitSite>& exitSites() {
    static const QList<ExitSite> sites{
        {QStringLiteral("DE"), QStringLiteral("Frankfurt"), QStringLiteral("ok"), true},
        {QStringLiteral("NL"), QStringLiteral("Amsterdam"), QStringLiteral("busy"), false},
        {QStringLiteral("US"), QStringLiteral("New York"), QStringLiteral("ok"), false},
        {QStringLiteral("JP"), QStringLiteral("Tokyo"), QStringLiteral("full"), false},
        {QStringLiteral("SG"), QStringLiteral("Singapore"), QStringLiteral("unavailable"), false},
    };
    return sites;
}

std::optional<ExitSite> exitSite(const QString& code) {
    for (const ExitSite& site : exitSites()) {
        // The match is case-sensitive: "DE" is found, "de" gives nullopt.
        if (site.code == code) {
            return site;
        }
    }
    return std::nullopt;
}

QStringList routeLinks(const QString& accountId, const ExitSite& site, bool xhttp) {
    // A version 5 UUID is a hash of namespace and name, so an account keeps its user ID without it
    // being saved.
    const QString user =
        QUuid::createUuidV5(kAccountNamespace, accountId).toString(QUuid::WithoutBraces);
    QStringList links{
        realityLink(user, host(site, 1), site.city + QStringLiteral(" 1")),
        realityLink(user, host(site, 2), site.city + QStringLiteral(" 2")),
    };
    // Appended last, so the Reality links keep their positions whether or not XHTTP is wanted.
    if (xhttp) {
        links.append(xhttpLink(user, host(site, 1), site.city + QStringLiteral(" XHTTP")));
    }
    return links;
}

} // namespace tovani::dev
