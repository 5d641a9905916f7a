#pragma once

#include <QString>
#include <QStringView>

namespace tovani::kit {

// True when any character lies outside the capital letters A to Z; false for the empty text.
bool containsNonUppercaseLetter(QStringView text);

// The rule for every exit-country code entering the system.
namespace ExitCountryCode {

// Trimmed and upper-cased; the code when it is exactly two letters A to Z, else the empty text.
// A null text counts as absent and gives the empty text.
QString normalize(const QString& text);

} // namespace ExitCountryCode

} // namespace tovani::kit
