/*
 * Turns a device's name, id and creation date into what its row shows. The icon is found in two
 * steps: the name is matched to a symbol, and the symbol is looked up as a glyph of the icon font.
 */
#include "app/ui/devices/device_rules.h"

#include <QHash>
#include <QRegularExpression>

#include "kit/text/utf8_text.h"

namespace tovani::ui {

QString deviceIconName(const QString& name) {
    const QString lower = name.toLower();
    // The first match wins, in any letter case: "Anna's iPhone" gives "iphone", and a name with
    // none of the three words, even an empty one, gets the desktop symbol.
    if (lower.contains(u"iphone")) {
        return QStringLiteral("iphone");
    }
    if (lower.contains(u"android")) {
        return QStringLiteral("smartphone");
    }
    if (lower.contains(u"mac")) {
        return QStringLiteral("laptopcomputer");
    }
    return QStringLiteral("desktopcomputer");
}

QString deviceIconGlyph(const QString& iconName) {
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("iphone"), QStringLiteral("phone_iphone")},
        {QStringLiteral("smartphone"), QStringLiteral("smartphone")},
        {QStringLiteral("laptopcomputer"), QStringLiteral("laptop")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("desktop_windows")},
    };
    return glyphs.value(iconName, QStringLiteral("desktop_windows"));
}

QString deviceRowTitle(const QString& id, const QString& name) {
    if (!name.isEmpty()) {
        return name;
    }
    // The ellipsis is added whatever the id's length.
    return kit::leadingCharacters(id, 8) + QChar(0x2026);
}

QString deviceCreatedLine(const QDate& created, const QLocale& locale) {
    // Qt has no abbreviated date style: the long one without the weekday and
    // with the month's short name ("Dec 16, 2026", "16. Dez. 2026").
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    // For US English "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" and then "MMM d, yyyy". The trim
    // below is for locales that put the weekday last.
    QString format = locale.dateFormat(QLocale::LongFormat).remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return QStringLiteral("\u00b7 ") + locale.toString(created, format.trimmed());
}

QString DeviceRules::iconGlyph(const QString& name) const {
    return deviceIconGlyph(deviceIconName(name));
}

} // namespace tovani::ui
