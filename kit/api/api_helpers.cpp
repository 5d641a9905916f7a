/*
 * Small helpers around a backend request: how long to wait before a retry, which statuses merit
 * one, a random idempotency key and the language to ask for. parseRetryAfter tries the header
 * first as a number and then as an HTTP date, and gives nothing for a text that fits neither. The
 * parsers check the form with anchored patterns or exact formats, so half-readable input is
 * refused and not guessed at.
 */
#include "kit/api/api_helpers.h"

#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <utility>

#include "platform/runtime/secure_random.h"

namespace tovani::kit {

namespace {

// A multiple of three, so Base64 comes out even: 18 / 3 * 4 = 24 characters.
constexpr qsizetype kIdempotencyKeyBytes = 18;

// Time-zone names an HTTP date may carry, with their offset from UTC in hours.
constexpr std::array<std::pair<const char16_t*, int>, 12> kZoneOffsets{{
    {u"GMT", 0},
    {u"UTC", 0},
    {u"UT", 0},
    {u"Z", 0},
    {u"EST", -5},
    {u"EDT", -4},
    {u"CST", -6},
    {u"CDT", -5},
    {u"MST", -7},
    {u"MDT", -6},
    {u"PST", -8},
    {u"PDT", -7},
}};

QStringView trimSpacesAndTabs(QStringView text) {
    while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t')) {
        text = text.mid(1);
    }
    while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t')) {
        text.chop(1);
    }
    return text;
}

std::optional<double> parseDecimal(QStringView text) {
    // Anchored at the very end: a trailing line break is not part of a number.
    static const QRegularExpression decimal(
        QStringLiteral("\\A[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?\\z"));
    if (!decimal.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Names must match in capitals. A numeric zone is hours and minutes: "-0530" is 5 * 60 + 30 = 330
// minutes, times -60 gives -19800 seconds.
std::optional<int> zoneOffsetSeconds(QStringView zone) {
    for (const auto& [name, hours] : kZoneOffsets) {
        if (zone == QStringView(name)) {
            return hours * 3600;
        }
    }
    static const QRegularExpression numeric(QStringLiteral("\\A([+-])(\\d\\d)(\\d\\d)\\z"));
    const auto match = numeric.match(zone);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const int minutes = match.captured(2).toInt() * 60 + match.captured(3).toInt();
    return (match.captured(1) == u"-" ? -60 : 60) * minutes;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" in English, as UTC.
std::optional<QDateTime> parseHttpDate(QStringView text) {
    // Split from the end, because the date part contains spaces itself: the last space precedes
    // the zone and the one before it the time.
    const qsizetype lastSpace = text.lastIndexOf(u' ');
    const qsizetype timeSpace = lastSpace > 0 ? text.left(lastSpace).lastIndexOf(u' ') : -1;
    if (timeSpace <= 0) {
        return std::nullopt;
    }
    const auto offset = zoneOffsetSeconds(text.mid(lastSpace + 1));
    // The C locale has English day and month names, whatever language the user runs.
    const QLocale posix = QLocale::c();
    const QDate date =
        posix.toDate(text.left(timeSpace).toString(), QStringLiteral("ddd, dd MMM yyyy"));
    const QTime time = posix.toTime(text.mid(timeSpace + 1, lastSpace - timeSpace - 1).toString(),
                                    QStringLiteral("HH:mm:ss"));
    if (!offset || !date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 10:00:00 at "+0200" becomes 08:00:00, and at "EST"
    // 15:00:00.
    return QDateTime(date, time, Qt::UTC).addSecs(-*offset);
}

} // namespace

std::optional<double> parseRetryAfter(const HeaderFields& headers, const QDateTime& now) {
    const auto entry = headers.constFind(QStringLiteral("retry-after"));
    if (entry == headers.constEnd()) {
        return std::nullopt;
    }
    const QStringView text = trimSpacesAndTabs(*entry);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (const auto seconds = parseDecimal(text)) {
        return std::max(*seconds, 0.0);
    }
    if (const auto date = parseHttpDate(text)) {
        // Dividing by a floating-point 1000 keeps fractions: 1500 ms gives 1.5.
        return std::max(now.msecsTo(*date) / 1000.0, 0.0);
    }
    return std::nullopt;
}

bool isRetryableStatus(int status) {
    return status == -1 || status == 429 || status >= 500;
}

std::optional<QString> makeIdempotencyKey() {
    const auto bytes = platform::secureRandomBytes(kIdempotencyKeyBytes);
    if (!bytes) {
        return std::nullopt;
    }
    return QString::fromLatin1(
        bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString requestLocale(const QStringList& preferredLanguages) {
    if (preferredLanguages.isEmpty()) {
        return QStringLiteral("en");
    }
    return preferredLanguages.front().left(2);
}

QString requestLocale() {
    return requestLocale(preferredLanguages());
}

QStringList preferredLanguages() {
    QStringList languages = QLocale::system().uiLanguages();
    // When nothing else is listed the result is empty, and requestLocale falls back to "en".
    languages.removeIf([](const QString& name) { return name == u"C" || name == u"POSIX"; });
    return languages;
}

} // namespace tovani::kit
