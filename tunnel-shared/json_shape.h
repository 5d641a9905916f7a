#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovani::tunnel_shared {

// A declarative description of the JSON values accepted at one place of a
// document, built from the factories below and walked by `check`. Object keys
// are compared as Go's encoding/json compares them with field names (case
// folded); an accepted key must also be spelled exactly as described, so that
// code here that looks a key up by its name sees what such a program sees.
// Immutable; parts are shared between descriptions.
struct JsonShape {
    using Ptr = std::shared_ptr<const JsonShape>;

    struct Member {
        QString key;
        Ptr shape;
        bool required = true;
    };

    // Keys (case folded) with their values; a key may be a path of keys
    // joined by "/" into nested objects. It applies to an object that has
    // every key with that value, or with any value where the value given is
    // undefined.
    using Condition = std::vector<std::pair<QString, QJsonValue>>;

    // One alternative of `anyOf`, for an object its `when` applies to.
    struct Alternative {
        Condition when;
        Ptr shape;
    };

    // One entry of a `sequence`. A required step takes the next entry; an
    // optional one only an object its `when` applies to.
    struct Step {
        Ptr shape;
        bool optional = false;
        Condition when;
    };

    enum class Kind { object, list, tuple, sequence, exact, text, integer, contextNumber, anyOf };

    // An object holding only `members`, each at most once.
    static Ptr object(std::vector<Member> members);
    // An array of `min` to `max` entries, each of `element`.
    static Ptr listOf(Ptr element, qsizetype min = 0,
                      qsizetype max = std::numeric_limits<qsizetype>::max());
    // As above, with the first entry of `first` instead.
    static Ptr listOf(Ptr first, Ptr element, qsizetype min = 0,
                      qsizetype max = std::numeric_limits<qsizetype>::max());
    // An array of exactly these entries, in this order.
    static Ptr tuple(std::vector<Ptr> elements);
    // An array of these steps, in this order.
    static Ptr sequence(std::vector<Step> steps);
    // Exactly `value`; objects and arrays are described member by member.
    static Ptr exactly(const QJsonValue& value);
    // Exactly the JSON text `json`: an object, an array or one value.
    static Ptr exactly(const char* json);
    // A text that `accepts` takes; `what` names such texts in a reason.
    static Ptr text(std::function<bool(const QString&)> accepts, QString what);
    static Ptr anyText();
    static Ptr oneOf(const QStringList& texts);
    static Ptr integer(qint64 min, qint64 max);
    // The number the check is given (`what` names it); refused where none is given.
    static Ptr contextNumber(QString what);
    // An object of the first alternative that applies; `what` names them all.
    static Ptr anyOf(QString what, std::vector<Alternative> alternatives);

    // Why `value`, found at `path`, does not have this shape, or nothing.
    // `context`: the number a `contextNumber` part must equal.
    std::optional<QString> check(const QJsonValue& value, const QString& path,
                                 std::optional<double> context = std::nullopt) const;

    // `key` as Go's encoding/json folds it to match a field name.
    static QString foldedKey(const QString& key);

    Kind kind = Kind::exact;
    std::vector<Member> members;
    // A tuple's entries; a list's one element shape.
    std::vector<Ptr> elements;
    // A list's first entry, where it differs from the others.
    Ptr first;
    // Entries of a list; the range of an integer.
    qint64 min = 0;
    qint64 max = 0;
    QJsonValue value;
    std::function<bool(const QString&)> accepts;
    QString what;
    std::vector<Alternative> alternatives;
    std::vector<Step> steps;
};

} // namespace tovani::tunnel_shared
