/*
 * Decides which URLs the probes contact. Both public lists go through urlsFrom, which drops
 * unusable entries and falls back to the defaults when none is left. Function-local statics keep
 * the first result, so later changes to the environment have no effect.
 */
#include "kit/api/probe_urls.h"

#include "kit/api/app_constants.h"

namespace tovani::kit::ProbeURLs {

namespace {

const QString kBulkPath = QStringLiteral("/api/probe/bulk/v1");

} // namespace

const QList<QUrl>& connectivityURLs() {
    static const QList<QUrl> urls =
        urlsFrom(qEnvironmentVariable("TOVANI_PROBE_CONNECTIVITY_URLS"),
                 {QUrl(QStringLiteral("https://www.gstatic.com/generate_204")),
                  QUrl(QStringLiteral("https://cp.cloudflare.com/generate_204"))});
    return urls;
}

const QList<QUrl>& bulkURLs() {
    // The default is computed even when the variable is set, so apiBases() must not be empty here.
    static const QList<QUrl> urls = urlsFrom(qEnvironmentVariable("TOVANI_PROBE_BULK_URLS"),
                                             defaultBulkURLs(AppConstants::apiBases().first()));
    return urls;
}

QList<QUrl> urlsFrom(const QString& list, const QList<QUrl>& defaults) {
    QList<QUrl> urls;
    for (const QString& entry : list.split(u',', Qt::SkipEmptyParts)) {
        const QUrl url(entry.trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https")) {
            urls.append(url);
        }
    }
    return urls.isEmpty() ? defaults : urls;
}

QList<QUrl> defaultBulkURLs(const QUrl& apiBase) {
    QUrl backend;
    backend.setScheme(apiBase.scheme());
    backend.setHost(apiBase.host());
    backend.setPort(apiBase.port());
    backend.setPath(kBulkPath);
    return {QUrl(QStringLiteral("https://probe.tovani.app") + kBulkPath), backend};
}

} // namespace tovani::kit::ProbeURLs
