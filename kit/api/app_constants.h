#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace tovani::kit::AppConstants {

// The backend base URLs: the service's API base, or the comma-separated list
// in TOVANI_API_BASES (development and tests). The same list on every read.
const QList<QUrl>& apiBases();
const QUrl& websiteURL();
const QUrl& termsURL();
const QUrl& privacyURL();
QString supportEmail();
QString appStoreID();
QString appName();
QString platform();
// The application's version, e.g. "1.4.2".
QString shortVersion();
// The build number, e.g. "57"; may be empty.
QString buildNumber();
// "1.4.2 (57)", or the short version alone when there is no build number.
QString versionString();
// The major number of the running operating system's version; 0 when unknown.
int osMajorVersion();

// The base URLs named by `list` (comma-separated http or https URLs with a host),
// or the service's own when it names none.
QList<QUrl> apiBasesFrom(const QString& list);
QString formatVersionString(const QString& shortVersion, const QString& buildNumber);

} // namespace tovani::kit::AppConstants
