#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

#include "kit/api/api_response.h"

namespace tovani::kit {

// Seconds to wait from the "retry-after" entry of `headers`: a decimal number
// (negative counts as 0) or an HTTP date (seconds from `now`, 0 when past).
// Nothing when the entry is missing or neither.
std::optional<double> parseRetryAfter(const HeaderFields& headers, const QDateTime& now);

// True for -1 (no answer), 429 and every status of 500 or more.
bool isRetryableStatus(int status);

// 18 secure random bytes in URL-safe Base64 without padding: 24 characters of
// A-Z, a-z, 0-9, "-" and "_". Nothing when the system's secure random source
// fails (a fixed key would be shared by every failing machine).
std::optional<QString> makeIdempotencyKey();

// The first two characters of the first preferred language ("pt" for pt-BR),
// or "en" when there is none.
QString requestLocale(const QStringList& preferredLanguages);
// The same for the user's preferred languages.
QString requestLocale();

// The user's preferred languages, most preferred first; the POSIX "C" locale
// names no language.
QStringList preferredLanguages();

} // namespace tovani::kit
