#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace tovani::kit::ProbeURLs {

// The two connectivity checks ("/generate_204" on two public hosts), or the
// comma-separated list in TOVANI_PROBE_CONNECTIVITY_URLS. Built once.
const QList<QUrl>& connectivityURLs();
// The payload endpoints ("/api/probe/bulk/v1" on the probe host, then on the
// backend's host), or the comma-separated list in TOVANI_PROBE_BULK_URLS. Built once.
const QList<QUrl>& bulkURLs();
// The http or https URLs with a host named by `list`, or `defaults` when it names none.
QList<QUrl> urlsFrom(const QString& list, const QList<QUrl>& defaults);
// The payload endpoints for a backend base URL.
QList<QUrl> defaultBulkURLs(const QUrl& apiBase);

} // namespace tovani::kit::ProbeURLs
