/*
 * Supplies the app's fixed values: service and web addresses, names, and version texts. Most
 * functions return a constant; the base URL list can be replaced through an environment variable,
 * and the version and build number come from macros set at build time.
 */
#include "kit/api/app_constants.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace tovani::kit::AppConstants {

namespace {

const QUrl kServiceBase(QStringLiteral("https://api.tovani.app"));
const QString kWebsite = QStringLiteral("https://tovani.app/");

} // namespace

// Keeps the listed order, which is the order the client tries. Entries without a host or with a
// scheme other than http or https are dropped, and the result is never empty, as the built-in base
// fills in.
QList<QUrl> apiBasesFrom(const QString& list) {
    QList<QUrl> bases;
    for (const QString& entry : list.split(u',', Qt::SkipEmptyParts)) {
        const QUrl url(entry.trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https")) {
            bases.append(url);
        }
    }
    if (bases.isEmpty()) {
        bases.append(kServiceBase);
    }
    return bases;
}

const QList<QUrl>& apiBases() {
    // Read once, on the first call; later changes to the variable have no effect in this process.
    static const QList<QUrl> bases = apiBasesFrom(qEnvironmentVariable("TOVANI_API_BASES"));
    return bases;
}

const QUrl& websiteURL() {
    static const QUrl url(kWebsite);
    return url;
}

const QUrl& termsURL() {
    static const QUrl url(kWebsite + QStringLiteral("terms/"));
    return url;
}

const QUrl& privacyURL() {
    static const QUrl url(kWebsite + QStringLiteral("privacy/"));
    return url;
}

QString supportEmail() {
    return QStringLiteral("support@tovani.app");
}

QString appStoreID() {
    return QStringLiteral("6471830294");
}

QString appName() {
    return QStringLiteral("Tovani");
}

QString platform() {
    return QStringLiteral("macOS");
}

QString shortVersion() {
    return QStringLiteral(TOVANI_VERSION);
}

QString buildNumber() {
    return QStringLiteral(TOVANI_BUILD_NUMBER);
}

// "1.4.0" and "52" give "1.4.0 (52)".
QString formatVersionString(const QString& shortVersion, const QString& buildNumber) {
    if (buildNumber.isEmpty()) {
        return shortVersion;
    }
    return shortVersion + QStringLiteral(" (") + buildNumber + u')';
}

QString versionString() {
    return formatVersionString(shortVersion(), buildNumber());
}

int osMajorVersion() {
    // Nine digits at most always fit an int. "14.5" gives 14, and a text without a leading number
    // gives 0.
    static const QRegularExpression leadingNumber(QStringLiteral("^\\d{1,9}"));
    const auto match = leadingNumber.match(QSysInfo::productVersion());
    return match.hasMatch() ? match.captured().toInt() : 0;
}

} // namespace tovani::kit::AppConstants
