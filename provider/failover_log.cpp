/*
 * Numbers failovers and holds the latest of them in memory, while only the last number goes to
 * disk. The constructor reads that number back, record() raises and saves it before it queues the
 * event, and eventsAfter() picks from the queue for a reader that names the last sequence it has.
 * After a restart the numbering goes on, but the list of events starts empty.
 */
#include "provider/failover_log.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include "provider/provider_log.h"

namespace tovani::provider {

namespace {

const QString kSequence = QStringLiteral("sequence");

} // namespace

FailoverLog::FailoverLog(QString filePath) : filePath_(std::move(filePath)) {
    QFile file(filePath_);
    // Without a file the count stays at 0, so the first event gets 1.
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const auto stored = QJsonDocument::fromJson(file.readAll()).object().value(kSequence);
    // Read as an integer, not through a double, so large sequences survive exactly.
    if (const qint64 sequence = stored.toInteger(-1); stored.isDouble() && sequence >= 0) {
        lastSequence_ = sequence;
    } else {
        qCWarning(lcProvider) << "failover log unreadable; numbering restarts";
    }
}

QJsonObject FailoverLog::record(const QString& reason, const QDateTime& date) {
    ++lastSequence_;
    // QSaveFile replaces the old file only in commit(), so a write that fails leaves the previous
    // number readable.
    QSaveFile file(filePath_);
    if (file.open(QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QJsonDocument(QJsonObject{{kSequence, lastSequence_}}).toJson());
    }
    if (!file.commit()) {
        qCWarning(lcProvider) << "cannot keep the failover sequence:" << file.errorString();
    }
    QJsonObject event{{kSequence, lastSequence_},
                      {QStringLiteral("date"), date.toMSecsSinceEpoch() / 1000.0},
                      {QStringLiteral("reason"), reason}};
    events_.append(event);
    // With events 1 to 65 recorded, 1 goes and 2 to 65 stay.
    if (events_.size() > maxKeptEvents) {
        events_.removeFirst();
    }
    return event;
}

QJsonArray FailoverLog::eventsAfter(qint64 sequence) const {
    QJsonArray events;
    for (const auto& event : events_) {
        if (event.value(kSequence).toInteger() > sequence) {
            events.append(event);
        }
    }
    return events;
}

} // namespace tovani::provider
