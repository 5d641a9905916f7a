#pragma once

#include <QString>

#include <optional>

namespace tovani::kit {

// The home-country code rule and the country's national top-level domain.
namespace HomeCountry {

// The exit-country code rule, minus codes that name no country one can live in (EU, UN, ...).
// A null text counts as absent; an unacceptable code gives the empty text.
QString normalize(const QString& text);

// The normalised `text` when it is acceptable, else the normalised `fallback` (may be empty).
QString resolve(const QString& text, const QString& fallback);

// The lower-case national top-level domain ("uk" for GB), or nothing for an unacceptable code
// and for countries whose domain is used worldwide (.io, .tv, .me, ...).
std::optional<QString> topLevelDomain(const QString& text);

} // namespace HomeCountry

} // namespace tovani::kit
