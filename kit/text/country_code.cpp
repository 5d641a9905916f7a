#include "kit/text/country_code.h"

namespace tovani::kit {

bool containsNonUppercaseLetter(QStringView text) {
    // A UTF-16 unit outside A-Z (surrogates included) means a scalar outside A-Z.
    for (const QChar c : text) {
        if (c < u'A' || c > u'Z')
            return true;
    }
    return false;
}

namespace ExitCountryCode {

QString normalize(const QString& text) {
    // Upper-casing comes first: a sharp s becomes the two letters SS and passes.
    QString code = text.trimmed().toUpper();
    if (code.size() != 2 || containsNonUppercaseLetter(code))
        return {};
    return code;
}

} // namespace ExitCountryCode

} // namespace tovani::kit
