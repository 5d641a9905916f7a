#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tovani::ui {

// The text of `key` in the string tables (the key itself when no table has
// it), with each "{name}" replaced by its value in one pass.
QString localized(const QString& key, const QHash<QString, QString>& values = {});

// The string tables: every strings/*.json of the module's resources, each a
// JSON object of key to text, merged into one table when first used.
class StringTable {
public:
    static const QHash<QString, QString>& shared();
    // The merged tables of the JSON files in `folder`; a key in two files is
    // reported and the later file (by name) wins.
    static QHash<QString, QString> load(const QString& folder);
};

// `localized` for QML: Strings.localized("deviceLimitBlockedBody", {limit: 3}).
class Strings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString localized(const QString& key, const QVariantMap& values = {}) const;
};

} // namespace tovani::ui
