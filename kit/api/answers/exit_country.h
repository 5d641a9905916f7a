#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <optional>

namespace tovani::kit {

// How loaded an offered exit country is.
enum class ExitCountryStatus { ok, busy, full, unavailable };

// "ok", "busy", "full" or "unavailable".
QString rawValue(ExitCountryStatus status);
// The status whose text equals `text` exactly; nothing otherwise.
std::optional<ExitCountryStatus> exitCountryStatusFromRawValue(QStringView text);

// One exit country the backend offers.
struct ExitCountry {
    // Two capital letters A to Z.
    QString code;
    // Never empty when present.
    std::optional<QString> city;
    ExitCountryStatus status = ExitCountryStatus::ok;
    bool recommended = false;

    bool operator==(const ExitCountry&) const = default;

    // Whether the country can be chosen (ok or busy).
    bool isSelectable() const;
};

// A country object of the exit-locations answer; nothing without a valid code.
std::optional<ExitCountry> parseExitCountry(const QJsonValue& value);

} // namespace tovani::kit
