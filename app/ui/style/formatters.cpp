#include "app/ui/style/formatters.h"

#include <cmath>
#include <limits>

namespace tovani::ui {

// QString::number ignores the locale (and the C library's, which
// QApplication sets from the environment): the decimal point stays a full stop.
QString formatMbps(double bytesPerSecond) {
    const double mbps = bytesPerSecond * 8 / 1'000'000;
    if (mbps < 10 || std::isnan(mbps)) {
        return QString::number(mbps, 'f', 1);
    }
    return QString::number(mbps, 'f', 0);
}

QString formatDuration(double seconds) {
    // No caller passes a time beyond 64 bits; such a time reads as zero.
    constexpr double limit = 9.2e18;
    const qint64 total =
        std::isfinite(seconds) && std::abs(seconds) < limit ? qint64(std::trunc(seconds)) : 0;
    const qint64 clamped = total > 0 ? total : 0;
    const qint64 minutes = (clamped % 3600) / 60;
    const qint64 secs = clamped % 60;
    if (total < 3600) {
        return QString::asprintf("%02lld:%02lld", minutes, secs);
    }
    return QString::asprintf("%lld:%02lld:%02lld", clamped / 3600, minutes, secs);
}

QStringList flagEmoji(const QString& text) {
    QStringList scalars;
    for (const char32_t scalar : text.toUcs4()) {
        const char32_t shifted = scalar + 127397;
        const bool surrogate = shifted >= 0xD800 && shifted <= 0xDFFF;
        if (shifted <= 0x10FFFF && !surrogate) {
            scalars.append(QString::fromUcs4(&shifted, 1));
        }
    }
    return scalars;
}

QString placeFlag(const QString& countryCode) {
    if (countryCode.size() != 2) {
        return QStringLiteral("\U0001F310");
    }
    return flagEmoji(countryCode.toUpper()).join(QString());
}

QString Format::flagEmoji(const QString& text) const {
    return ui::flagEmoji(text).join(QString());
}

QString Format::sessionTime(const QVariant& since, const QDateTime& now) const {
    const auto start = since.toDateTime();
    if (since.isNull() || !start.isValid()) {
        return QStringLiteral("\u2014");
    }
    return formatDuration(double(start.msecsTo(now)) / 1000);
}

} // namespace tovani::ui
