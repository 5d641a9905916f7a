#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QtGlobal>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovani::kit {

struct JSONMember;
struct JSONTextArray;

// `prefix` followed by the UTF-8 bytes of `text`, in one allocation.
std::string toUtf8String(QStringView text, std::string_view prefix = {});

// A JSON document whose compact text is exactly reproducible: objects keep their pairs in the
// order they were added (duplicates included), texts are held as UTF-8 and written without
// escaping "/" or anything outside ASCII. There is no null and no floating-point case.
// Values are immutable; arrays and objects are shared, so copying a value costs no allocation.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::vector<JSONMember>;
    // A text array is an array of texts held in one buffer (see texts()).
    enum class Kind { string, integer, boolean, array, object, textArray };

    // Defined below JSONMember: building the variant needs it complete (clang).
    JSONValue(const char* utf8);
    JSONValue(std::string utf8);
    JSONValue(const QString& text);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
             (std::signed_integral<T> || sizeof(T) < sizeof(qint64))) JSONValue(T number);
    JSONValue(bool flag);
    JSONValue(Array elements);
    JSONValue(Object members);
    // Any other pointer would silently become a Boolean.
    template <typename T> JSONValue(const T*) = delete;

    // An array of `texts`, each written after `prefix`. A long list costs two
    // allocations instead of one per text, to build and to free.
    static JSONValue texts(const QStringList& texts, std::string_view prefix = {});

    Kind kind() const { return static_cast<Kind>(m_value.index()); }

    // Appends the compact text, encoded as UTF-8, to `out`.
    void write(std::string& out) const;
    std::string utf8Text() const;
    QString text() const;

    // Equal when the texts are canonically equivalent Unicode.
    friend bool operator==(const JSONValue& lhs, const JSONValue& rhs);

private:
    explicit JSONValue(std::shared_ptr<const JSONTextArray> texts);

    std::variant<std::string, qint64, bool, std::shared_ptr<const Array>,
                 std::shared_ptr<const Object>, std::shared_ptr<const JSONTextArray>>
        m_value;
};

struct JSONMember {
    std::string key;
    JSONValue value;
};

// The texts of a text array in UTF-8, one after the other; each ends at its offset in `ends`.
struct JSONTextArray {
    std::string utf8;
    std::vector<std::size_t> ends;
};

inline JSONValue::JSONValue(const char* utf8) : m_value(std::in_place_type<std::string>, utf8) {}
inline JSONValue::JSONValue(std::string utf8) : m_value(std::move(utf8)) {}
inline JSONValue::JSONValue(const QString& text) : m_value(toUtf8String(text)) {}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
         (std::signed_integral<T> || sizeof(T) < sizeof(qint64))) JSONValue::JSONValue(T number)
    : m_value(static_cast<qint64>(number)) {}
inline JSONValue::JSONValue(bool flag) : m_value(flag) {}
inline JSONValue::JSONValue(Array elements)
    : m_value(std::make_shared<const Array>(std::move(elements))) {}
inline JSONValue::JSONValue(Object members)
    : m_value(std::make_shared<const Object>(std::move(members))) {}

// Appends `text` (UTF-8) as a quoted JSON string.
void writeJSONString(std::string& out, std::string_view text);

} // namespace tovani::kit
