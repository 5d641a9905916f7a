/*
 * Narrows the exit-country code rule to home countries and derives a national domain from the
 * code. The other two functions go through normalize, so a code it refuses can neither be resolved
 * nor yield a domain.
 */
#include "kit/api/answers/home_country.h"

#include "kit/text/country_code.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tovani::kit::HomeCountry {

namespace {

constexpr std::array<std::u16string_view, 15> neverAccepted = {
    u"AC", u"CP", u"CQ", u"DG", u"EA", u"EU", u"EZ", u"IC",
    u"QO", u"TA", u"UN", u"ZZ", u"BV", u"HM", u"UM",
};

// These codes remain valid home countries; they only get no domain. Codes refused by normalize
// need no entry here.
constexpr std::array<std::u16string_view, 36> withoutDomainRule = {
    u"AI", u"AS", u"CC", u"CD", u"CF", u"CO", u"CX", u"FM", u"GA", u"GG", u"GL", u"GQ",
    u"IM", u"IO", u"LA", u"LY", u"ME", u"ML", u"MS", u"NU", u"SH", u"SO", u"ST", u"TK",
    u"TO", u"TV", u"VC", u"VG", u"WS", u"BL", u"BQ", u"EH", u"MF", u"SJ", u"XK", u"AQ",
};

template <std::size_t N>
bool isListed(const std::array<std::u16string_view, N>& codes, const QString& code) {
    // The view borrows the string's buffer, so it must not outlive `code`.
    const std::u16string_view view(reinterpret_cast<const char16_t*>(code.utf16()),
                                   static_cast<std::size_t>(code.size()));
    return std::find(codes.begin(), codes.end(), view) != codes.end();
}

} // namespace

QString normalize(const QString& text) {
    QString code = ExitCountryCode::normalize(text);
    if (isListed(neverAccepted, code))
        return {};
    return code;
}

QString resolve(const QString& text, const QString& fallback) {
    QString code = normalize(text);
    // The fallback passes the same check: "EU" with fallback "UN" gives an empty text.
    return code.isEmpty() ? normalize(fallback) : code;
}

std::optional<QString> topLevelDomain(const QString& text) {
    const QString code = normalize(text);
    if (code.isEmpty() || isListed(withoutDomainRule, code))
        return std::nullopt;
    // The one code whose domain is not simply its lower-case form; DE, for instance, becomes "de".
    if (code == u"GB")
        return QStringLiteral("uk");
    return code.toLower();
}

} // namespace tovani::kit::HomeCountry
