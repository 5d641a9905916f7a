#include "app/ui/signin/code_filter.h"

#include <QList>
#include <QStringView>

namespace tovani::ui {

QString filterCode(const QString& text) {
    QString code;
    for (const uint character : QStringView(text).toUcs4()) {
        if (code.size() == kCodeLength) {
            break;
        }
        // Only decimal digits: other numerals (superscripts, fractions,
        // Roman numerals) have no single digit the backend would expect.
        if (QChar::category(character) == QChar::Number_DecimalDigit) {
            code.append(QChar(u'0' + QChar::digitValue(character)));
        }
    }
    return code;
}

} // namespace tovani::ui
