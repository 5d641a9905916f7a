/*
 * Turns a text key into display text, filling in named placeholders on the way. The table behind
 * it is built on the first lookup and then reused without being read again, so lookups after that
 * touch no files. A bad file or entry is logged and skipped rather than stopping the load, and a
 * key that ends up missing shows as itself. The QML entry point converts its values to strings and
 * hands over to the same free function.
 */
#include "app/ui/style/localized.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace tovani::ui {

namespace {
Q_LOGGING_CATEGORY(lcStrings, "ui.strings")
}

QHash<QString, QString> StringTable::load(const QString& folder) {
    QHash<QString, QString> table;
    const QDir dir(folder);
    // Sorting by name fixes the merge order, and with it which file wins a repeated key.
    for (const auto& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcStrings) << "Cannot read the string table" << name;
            continue;
        }
        QJsonParseError error;
        const auto document = QJsonDocument::fromJson(file.readAll(), &error);
        // A failed parse yields a null document, so this one test catches broken JSON as well as a
        // valid top-level array.
        if (!document.isObject()) {
            qCWarning(lcStrings) << "The string table" << name
                                 << "is not a JSON object:" << error.errorString();
            continue;
        }
        const auto object = document.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString()) {
                qCWarning(lcStrings) << "Key" << it.key() << "of" << name << "is not a text";
                continue;
            }
            if (table.contains(it.key())) {
                qCWarning(lcStrings) << "Key" << it.key() << "is defined again in" << name;
            }
            // Inserting replaces the earlier text, so the repeat reported above still takes
            // effect.
            table.insert(it.key(), it.value().toString());
        }
    }
    return table;
}

const QHash<QString, QString>& StringTable::shared() {
    static const auto table = load(QStringLiteral(":/Tovani/strings"));
    return table;
}

QString localized(const QString& key, const QHash<QString, QString>& values) {
    const auto& table = StringTable::shared();
    const auto found = table.constFind(key);
    const QString text = found == table.constEnd() ? key : *found;
    if (values.isEmpty()) {
        return text;
    }
    // One pass over the text, so a value that contains "{name}" stays as it is.
    QString result;
    result.reserve(text.size());
    qsizetype position = 0;
    while (position < text.size()) {
        const auto open = text.indexOf(u'{', position);
        if (open < 0) {
            break;
        }
        const auto close = text.indexOf(u'}', open + 1);
        if (close < 0) {
            break;
        }
        const auto name = text.mid(open + 1, close - open - 1);
        const auto value = values.constFind(name);
        // An unknown name copies only the text up to and including its opening brace, and the scan
        // resumes right after it. With limit = 3, "{a {limit}}" therefore becomes "{a 3}": the
        // first try reads the name "a {limit", fails, and the inner placeholder is still found.
        if (value == values.constEnd()) {
            result += QStringView(text).mid(position, open + 1 - position);
            position = open + 1;
            continue;
        }
        result += QStringView(text).mid(position, open - position);
        result += *value;
        position = close + 1;
    }
    result += QStringView(text).mid(position);
    return result;
}

QString Strings::localized(const QString& key, const QVariantMap& values) const {
    QHash<QString, QString> texts;
    // A number such as 3 becomes "3"; a value with no string form becomes an empty text, which
    // removes its placeholder.
    for (auto it = values.begin(); it != values.end(); ++it) {
        texts.insert(it.key(), it.value().toString());
    }
    return ui::localized(key, texts);
}

} // namespace tovani::ui
