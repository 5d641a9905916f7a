/*
 * Reads one offered exit country from JSON and converts its status to and from text. There are two
 * ways to read a status: readStatus is lenient and serves backend answers, while
 * exitCountryStatusFromRawValue accepts only the exact texts of the table. A country is dropped
 * only for a bad code; other flaws fall back to defaults.
 */
#include "kit/api/answers/exit_country.h"

#include <QJsonObject>

#include <array>
#include <utility>

#include "kit/text/country_code.h"
#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

// Both conversions search this table, so a new status needs a row here; without one, rawValue
// returns an empty text for it.
constexpr std::array<std::pair<ExitCountryStatus, const char16_t*>, 4> kRawValues{{
    {ExitCountryStatus::ok, u"ok"},
    {ExitCountryStatus::busy, u"busy"},
    {ExitCountryStatus::full, u"full"},
    {ExitCountryStatus::unavailable, u"unavailable"},
}};

ExitCountryStatus readStatus(const QJsonObject& object) {
    const QString text = readText(object, u"status").value_or(QString());
    // "limited" is a second spelling of busy that is accepted only here; the table does not know
    // it, so it is never written back.
    if (text == u"busy" || text == u"limited") {
        return ExitCountryStatus::busy;
    }
    if (text == u"full") {
        return ExitCountryStatus::full;
    }
    if (text == u"unavailable") {
        return ExitCountryStatus::unavailable;
    }
    // A missing or unfamiliar status counts as ok, which leaves the country selectable.
    return ExitCountryStatus::ok;
}

} // namespace

QString rawValue(ExitCountryStatus status) {
    for (const auto& [value, text] : kRawValues) {
        if (value == status) {
            return QString::fromUtf16(text);
        }
    }
    return {};
}

std::optional<ExitCountryStatus> exitCountryStatusFromRawValue(QStringView text) {
    for (const auto& [value, raw] : kRawValues) {
        if (text == QStringView(raw)) {
            return value;
        }
    }
    return std::nullopt;
}

bool ExitCountry::isSelectable() const {
    return status == ExitCountryStatus::ok || status == ExitCountryStatus::busy;
}

std::optional<ExitCountry> parseExitCountry(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    // A number written out as text is digits, never a valid code, so only a string can give one.
    const QString code = ExitCountryCode::normalize(readText(object, u"code").value_or(QString()));
    if (code.isEmpty()) {
        return std::nullopt;
    }
    ExitCountry country;
    country.code = code;
    if (const auto city = readText(object, u"city")) {
        // Trimming comes before the check so that a city of mere spaces stays unset, keeping the
        // rule that a present city is never empty.
        if (const QString trimmed = city->trimmed(); !trimmed.isEmpty()) {
            country.city = trimmed;
        }
    }
    country.status = readStatus(object);
    country.recommended = readBool(object, u"recommended").value_or(false);
    return country;
}

} // namespace tovani::kit
