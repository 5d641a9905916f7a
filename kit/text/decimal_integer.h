#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace tovani::kit {

// A whole text read as a decimal integer: an optional "+" or "-" followed by ASCII digits, and
// nothing else (no spaces, no other digits). Nothing when it is not one or leaves 64 bits.
std::optional<qint64> readDecimalInteger(QStringView text);

} // namespace tovani::kit
