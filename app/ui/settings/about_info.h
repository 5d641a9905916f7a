#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tovani::ui {

// The about tab's fixed facts and links. In QML it is the singleton `AboutInfo`.
class AboutInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QUrl termsURL READ termsURL CONSTANT)
    Q_PROPERTY(QUrl privacyURL READ privacyURL CONSTANT)
    Q_PROPERTY(QUrl ratingURL READ ratingURL CONSTANT)
public:
    using QObject::QObject;

    static QString version();
    static QUrl termsURL();
    static QUrl privacyURL();
    // The store's web page of the application, asking the reader to write a
    // review. Linux has no store program, so the browser opens it.
    static QUrl ratingURL();
    static QUrl ratingURL(const QString& storeID);
};

} // namespace tovani::ui
