#include "app/ui/style/formatters.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "kit/text/utf8_text.h"

namespace tovani::ui {

// std::to_chars rounds like printf in the "C" locale (an exact tie goes to
// the even digit, a negative zero keeps its sign) and never reads a locale,
// so the decimal point stays a full stop.
QString formatMbps(double bytesPerSecond) {
    const double mbps = bytesPerSecond * 8 / 1'000'000;
    const int decimals = mbps < 10 || std::isnan(mbps) ? 1 : 0;
    // The largest double in fixed notation has 309 digits.
    std::array<char, 320> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), mbps,
                                      std::chars_format::fixed, decimals);
    return QString::fromLatin1(text.data(), result.ptr - text.data());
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
    if (kit::characterCount(countryCode) != 2) {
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
