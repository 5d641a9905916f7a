#pragma once

#include <QDate>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tovani::ui {

// The symbol of a device row by the device's name: "iphone", "smartphone",
// "laptopcomputer" or "desktopcomputer".
QString deviceIconName(const QString& name);

// The icon font's glyph for one of deviceIconName's symbols.
QString deviceIconGlyph(const QString& iconName);

// The row title: the name, or for a nameless device the first 8
// user-perceived characters of its id followed by an ellipsis.
QString deviceRowTitle(const QString& id, const QString& name);

// "· " and the creation date in the locale's abbreviated form, without a time.
QString deviceCreatedLine(const QDate& created, const QLocale& locale = QLocale());

// The rules above for the devices sheet.
class DeviceRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString iconGlyph(const QString& name) const;
};

} // namespace tovani::ui
