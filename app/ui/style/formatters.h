#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tovani::ui {

// A rate in bytes per second as decimal megabits per second: one decimal
// below 10 (and for NaN), none from 10; as printf writes it without a locale.
QString formatMbps(double bytesPerSecond);
// Elapsed seconds as "mm:ss", or "h:mm:ss" from one hour; negative counts as 0.
QString formatDuration(double seconds);
// Each character moved to its regional-indicator symbol (A to U+1F1E6);
// characters that land outside Unicode are skipped.
QStringList flagEmoji(const QString& text);
// The flag shown before a place: the flag of the upper-cased code when it has
// two user-perceived characters, else the globe.
QString placeFlag(const QString& countryCode);

// The formatters for QML: Format.mbps(Core.downBps), ...
class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString mbps(double bytesPerSecond) const { return formatMbps(bytesPerSecond); }
    Q_INVOKABLE QString duration(double seconds) const { return formatDuration(seconds); }
    Q_INVOKABLE QString flagEmoji(const QString& text) const;
    Q_INVOKABLE QString placeFlag(const QString& countryCode) const {
        return ui::placeFlag(countryCode);
    }
    // The session time from `since` (a date, or null) to `now`; an em dash without a date.
    Q_INVOKABLE QString sessionTime(const QVariant& since, const QDateTime& now) const;
};

} // namespace tovani::ui
