#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace tovani::provider {

// The failovers the provider made by itself. Sequence numbers only grow, also
// across restarts of the provider: the last one is kept in a small file
// (mode 0600) before an event is handed out.
class FailoverLog {
public:
    static constexpr qsizetype maxKeptEvents = 64;

    explicit FailoverLog(QString filePath);

    // Records a failover and returns its event: "sequence", "date" (seconds
    // since 1970) and "reason".
    QJsonObject record(const QString& reason, const QDateTime& date);
    // The kept events whose sequence is above `sequence`, oldest first.
    QJsonArray eventsAfter(qint64 sequence) const;
    qint64 lastSequence() const { return lastSequence_; }

private:
    QString filePath_;
    qint64 lastSequence_ = 0;
    QList<QJsonObject> events_;
};

} // namespace tovani::provider
