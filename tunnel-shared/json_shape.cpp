/*
 * Checks a JSON value against a tree of shapes and words the first difference it finds. The
 * factories build constant nodes that can share their parts, and `check` picks the routine for a
 * node's kind; the object and array routines call `check` again on the parts, with the path grown
 * by a key or an index. An empty optional means the value fits, while a reason is passed up
 * unchanged and ends the walk. Keys are matched through `foldedKey`, and conditions decide which
 * alternative or optional step takes an object.
 */
#include "tunnel-shared/json_shape.h"

#include <QChar>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tovani::tunnel_shared {

namespace {

using Ptr = JsonShape::Ptr;

// Each factory fills a local, mutable shape and hands it over here; from then on it is const, so
// several descriptions can hold the same node.
Ptr make(JsonShape shape) {
    return std::make_shared<const JsonShape>(std::move(shape));
}

// An empty path stands for the root value, which has no key to quote.
QString quoted(const QString& path) {
    return path.isEmpty() ? QStringLiteral("the configuration") : u'"' + path + u'"';
}

// A key of the root stands alone, so "log" and then "level" give log.level with no leading dot.
QString member(const QString& path, const QString& key) {
    return path.isEmpty() ? key : path + u'.' + key;
}

// The index is filled into the bracket part alone, so a "%1" inside a key of the path is left as
// it is.
QString entry(const QString& path, qsizetype index) {
    return path + QStringLiteral("[%1]").arg(index);
}

// The value is wrapped in an array because a QJsonDocument is built from an array or an object;
// the text a is written as ["a"], and cutting one character from each end leaves "a".
QString written(const QJsonValue& value) {
    return QString::fromUtf8(
        QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).sliced(1));
}

// Gives 3 for 3.0 and nothing for 2.5, for a text or for a number beyond the limit. The limit
// itself is still accepted, and it keeps the cast to qint64 in range.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // Beyond 2^53 a double no longer tells neighbouring whole numbers apart.
    constexpr double kExactLimit = 9007199254740992.0;
    if (std::trunc(number) != number || std::fabs(number) > kExactLimit) {
        return std::nullopt;
    }
    return qint64(number);
}

// The value of the key that folds to `key`, if any.
QJsonValue folded(const QJsonObject& object, const QString& key) {
    const QString wanted = JsonShape::foldedKey(key);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (JsonShape::foldedKey(it.key()) == wanted) {
            return it.value();
        }
    }
    // Undefined means that no key matched; a key that is present with null gives a null value
    // instead, so the two stay distinct.
    return QJsonValue(QJsonValue::Undefined);
}

// The value at `path` (keys joined by "/"), if any.
QJsonValue foldedPath(const QJsonObject& object, const QString& path) {
    QJsonValue found = object;
    for (const auto& key : path.split(u'/')) {
        // With "a/b", {"a":{"b":1}} gives 1. For {"a":1} the second round finds a number and not
        // an object, and a missing "a" ends here in the same way, as undefined is no object
        // either.
        if (!found.isObject()) {
            return QJsonValue(QJsonValue::Undefined);
        }
        found = folded(found.toObject(), key);
    }
    return found;
}

// All pairs must hold, so an empty condition applies to every object. An undefined `wanted` asks
// only that the path exists, even with null as its value.
bool applies(const JsonShape::Condition& when, const QJsonObject& object) {
    for (const auto& [path, wanted] : when) {
        const QJsonValue found = foldedPath(object, path);
        if (found.isUndefined() || (!wanted.isUndefined() && found != wanted)) {
            return false;
        }
    }
    return true;
}

std::optional<QString> checkObject(const JsonShape& shape, const QJsonValue& value,
                                   const QString& path, std::optional<double> context) {
    if (!value.isObject()) {
        return QStringLiteral("%1 is not an object").arg(quoted(path));
    }
    const QJsonObject object = value.toObject();
    // Maps each folded key to the spelling found. Collisions are looked for in a pass of their
    // own, so {"Tag":1,"tag":2} is refused for its double key before either value is checked.
    QHash<QString, QString> seen;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString folded = JsonShape::foldedKey(it.key());
        if (const auto other = seen.constFind(folded); other != seen.cend()) {
            return QStringLiteral("%1 and %2 are one setting to the engine")
                .arg(quoted(member(path, *other)), quoted(member(path, it.key())));
        }
        seen.insert(folded, it.key());
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QString folded = JsonShape::foldedKey(key);
        const auto known = std::find_if(
            shape.members.begin(), shape.members.end(),
            [&](const JsonShape::Member& m) { return JsonShape::foldedKey(m.key) == folded; });
        if (known == shape.members.end()) {
            return QStringLiteral("%1 is not a setting the app writes")
                .arg(quoted(member(path, key)));
        }
        // The lookup above ignores case, so a key such as "Tag" finds the member "tag" and gets a
        // reason that names the right spelling, not the one for an unknown setting.
        if (known->key != key) {
            return QStringLiteral("%1 is spelled otherwise than the app's \"%2\"")
                .arg(quoted(member(path, key)), known->key);
        }
        if (auto reason = known->shape->check(it.value(), member(path, key), context)) {
            return reason;
        }
    }
    // By now each key in `seen` has matched a member with its exact spelling, so a folded lookup
    // is enough to tell whether a required member is there.
    for (const auto& m : shape.members) {
        if (m.required && !seen.contains(JsonShape::foldedKey(m.key))) {
            return QStringLiteral("%1 is missing").arg(quoted(member(path, m.key)));
        }
    }
    return std::nullopt;
}

std::optional<QString> checkArray(const JsonShape& shape, const QJsonValue& value,
                                  const QString& path, std::optional<double> context) {
    if (!value.isArray()) {
        return QStringLiteral("%1 is not a list").arg(quoted(path));
    }
    const QJsonArray array = value.toArray();
    const bool tuple = shape.kind == JsonShape::Kind::tuple;
    // A tuple's length is fixed by its element shapes, so both bounds become that count and
    // `shape.min` and `shape.max` are not read. This also keeps the `at(index)` below in range.
    const qint64 min = tuple ? qint64(shape.elements.size()) : shape.min;
    const qint64 max = tuple ? min : shape.max;
    if (array.size() < min || array.size() > max) {
        // Words the bounds by case: 2 and 2 give "2", 1 without an upper limit gives "at least 1",
        // and 1 and 3 give "from 1 to 3".
        const QString wanted = min == max ? QString::number(min)
                               : max == std::numeric_limits<qsizetype>::max()
                                   ? QStringLiteral("at least %1").arg(min)
                                   : QStringLiteral("from %1 to %2").arg(min).arg(max);
        return QStringLiteral("%1 holds %2 entries, where the app writes %3")
            .arg(quoted(path))
            .arg(array.size())
            .arg(wanted);
    }
    for (qsizetype index = 0; index < array.size(); ++index) {
        const auto& element = tuple                       ? shape.elements.at(index)
                              : index == 0 && shape.first ? shape.first
                                                          : shape.elements.front();
        if (auto reason = element->check(array.at(index), entry(path, index), context)) {
            return reason;
        }
    }
    return std::nullopt;
}

// Walks the steps with one cursor into the array and never goes back: once an optional step's
// condition applies, the entry belongs to that step, and a mismatch in its shape is final even if
// a later step would have accepted it.
std::optional<QString> checkSequence(const JsonShape& shape, const QJsonValue& value,
                                     const QString& path, std::optional<double> context) {
    if (!value.isArray()) {
        return QStringLiteral("%1 is not a list").arg(quoted(path));
    }
    const QJsonArray array = value.toArray();
    qsizetype index = 0;
    for (const auto& step : shape.steps) {
        // A skipped step leaves `index` alone, so the next step looks at the same entry. With an
        // optional step for "a" and then a required one for "b", the list [b] skips the first step
        // and gives entry 0 to the second.
        if (step.optional && (index == array.size() || !array.at(index).isObject() ||
                              !applies(step.when, array.at(index).toObject()))) {
            continue;
        }
        if (index == array.size()) {
            return QStringLiteral("%1 ends after %2 entries, where the app writes one more")
                .arg(quoted(path))
                .arg(array.size());
        }
        if (auto reason = step.shape->check(array.at(index), entry(path, index), context)) {
            return reason;
        }
        ++index;
    }
    // The steps are used up; the reason names the first entry that none of them took.
    if (index < array.size()) {
        return QStringLiteral("%1 is past the entries the app writes")
            .arg(quoted(entry(path, index)));
    }
    return std::nullopt;
}

} // namespace

Ptr JsonShape::object(std::vector<Member> members) {
    JsonShape shape;
    shape.kind = Kind::object;
    shape.members = std::move(members);
    return make(std::move(shape));
}

Ptr JsonShape::listOf(Ptr element, qsizetype min, qsizetype max) {
    JsonShape shape;
    shape.kind = Kind::list;
    shape.elements = {std::move(element)};
    shape.min = min;
    shape.max = max;
    return make(std::move(shape));
}

Ptr JsonShape::listOf(Ptr first, Ptr element, qsizetype min, qsizetype max) {
    // The plain factory returns a const node, so it is copied here to set `first` before the
    // result is frozen again.
    JsonShape shape = *listOf(std::move(element), min, max);
    shape.first = std::move(first);
    return make(std::move(shape));
}

Ptr JsonShape::tuple(std::vector<Ptr> elements) {
    JsonShape shape;
    shape.kind = Kind::tuple;
    shape.elements = std::move(elements);
    return make(std::move(shape));
}

Ptr JsonShape::sequence(std::vector<Step> steps) {
    JsonShape shape;
    shape.kind = Kind::sequence;
    shape.steps = std::move(steps);
    return make(std::move(shape));
}

// Recurses down to single values, so a difference deep inside is reported with its own path and
// not as a mismatch of the whole. Members are required by default, and an empty object or array
// accepts only an empty one.
Ptr JsonShape::exactly(const QJsonValue& value) {
    if (value.isObject()) {
        std::vector<Member> members;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            members.push_back({it.key(), exactly(it.value())});
        }
        // The qualified name is needed because the local variable `object` hides the factory.
        return JsonShape::object(std::move(members));
    }
    if (value.isArray()) {
        std::vector<Ptr> elements;
        for (const auto& element : value.toArray()) {
            elements.push_back(exactly(element));
        }
        return tuple(std::move(elements));
    }
    JsonShape shape;
    shape.kind = Kind::exact;
    shape.value = value;
    return make(std::move(shape));
}

// `json` must hold one valid value: 5 is read as [5] and unwrapped again, whereas "1, 2" would
// give two entries and trip the assertion.
Ptr JsonShape::exactly(const char* json) {
    // Wrapped, so that a single value reads as well as a document.
    const auto document =
        QJsonDocument::fromJson(QByteArrayLiteral("[") + QByteArray(json) + QByteArrayLiteral("]"));
    Q_ASSERT(document.isArray() && document.array().size() == 1);
    return exactly(document.array().at(0));
}

Ptr JsonShape::text(std::function<bool(const QString&)> accepts, QString what) {
    JsonShape shape;
    shape.kind = Kind::text;
    shape.accepts = std::move(accepts);
    shape.what = std::move(what);
    return make(std::move(shape));
}

Ptr JsonShape::anyText() {
    return text([](const QString&) { return true; }, QStringLiteral("a text"));
}

Ptr JsonShape::oneOf(const QStringList& texts) {
    QStringList written;
    for (const auto& text : texts) {
        written.append(u'"' + text + u'"');
    }
    // The lambda holds its own copy of the list, since the shape may outlive the caller's. The
    // quoted names only serve the reason, as in: "mode" is not one of "a", "b".
    return text([texts](const QString& text) { return texts.contains(text); },
                QStringLiteral("one of %1").arg(written.join(QStringLiteral(", "))));
}

// Both bounds are inclusive. A range wider than 2^53 still accepts nothing beyond that, because
// `wholeNumber` refuses such values first.
Ptr JsonShape::integer(qint64 min, qint64 max) {
    JsonShape shape;
    shape.kind = Kind::integer;
    shape.min = min;
    shape.max = max;
    return make(std::move(shape));
}

Ptr JsonShape::contextNumber(QString what) {
    JsonShape shape;
    shape.kind = Kind::contextNumber;
    shape.what = std::move(what);
    return make(std::move(shape));
}

// The order of the alternatives matters: the first whose condition applies decides alone, so one
// with an empty condition hides those after it.
Ptr JsonShape::anyOf(QString what, std::vector<Alternative> alternatives) {
    JsonShape shape;
    shape.kind = Kind::anyOf;
    shape.what = std::move(what);
    shape.alternatives = std::move(alternatives);
    return make(std::move(shape));
}

std::optional<QString> JsonShape::check(const QJsonValue& value, const QString& path,
                                        std::optional<double> context) const {
    switch (kind) {
    case Kind::object:
        return checkObject(*this, value, path, context);
    case Kind::list:
    case Kind::tuple:
        return checkArray(*this, value, path, context);
    case Kind::sequence:
        return checkSequence(*this, value, path, context);
    case Kind::exact:
        // The parameter hides the field of the same name, hence `this->value`.
        if (value != this->value) {
            return QStringLiteral("%1 is not %2").arg(quoted(path), written(this->value));
        }
        return std::nullopt;
    case Kind::text:
        if (!value.isString()) {
            return QStringLiteral("%1 is not a text").arg(quoted(path));
        }
        // The predicate is asked only after the type check, so it never sees the empty string that
        // `toString` gives for a value that is no text.
        if (!accepts(value.toString())) {
            return QStringLiteral("%1 is not %2").arg(quoted(path), what);
        }
        return std::nullopt;
    case Kind::integer: {
        const auto number = wholeNumber(value);
        if (!number || *number < min || *number > max) {
            return QStringLiteral("%1 is not a whole number from %2 to %3")
                .arg(quoted(path))
                .arg(min)
                .arg(max);
        }
        return std::nullopt;
    }
    case Kind::contextNumber:
        // Without a context the setting is refused whatever it holds, so a member of this kind can
        // pass only by being absent, and only if it is not required.
        if (!context) {
            return QStringLiteral("%1 is set, where this run has no %2").arg(quoted(path), what);
        }
        if (!value.isDouble() || value.toDouble() != *context) {
            return QStringLiteral("%1 is not %2").arg(quoted(path), what);
        }
        return std::nullopt;
    case Kind::anyOf:
        if (!value.isObject()) {
            return QStringLiteral("%1 is not an object").arg(quoted(path));
        }
        for (const auto& alternative : alternatives) {
            if (applies(alternative.when, value.toObject())) {
                return alternative.shape->check(value, path, context);
            }
        }
        return QStringLiteral("%1 is none of %2").arg(quoted(path), what);
    }
    // Reached only if `kind` holds something other than the listed enumerators; the value is then
    // refused.
    return QStringLiteral("%1 is of no known shape").arg(quoted(path));
}

QString JsonShape::foldedKey(const QString& key) {
    // Go folds each letter to the upper case of its lower case, so that "ſ"
    // (long s) matches "s" and "K" (Kelvin sign) matches "k".
    QString folded;
    folded.reserve(key.size());
    // Goes by code point and not by UTF-16 unit, so a letter stored as a surrogate pair is folded
    // whole.
    for (const char32_t letter : key.toUcs4()) {
        // Both steps are needed: upper-casing alone would leave the Kelvin sign as it is, while
        // lowering it first gives "k" and then "K".
        const char32_t upper = QChar::toUpper(QChar::toLower(letter));
        folded.append(QString::fromUcs4(&upper, 1));
    }
    return folded;
}

} // namespace tovani::tunnel_shared
