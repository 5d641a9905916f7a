#pragma once

#include <QString>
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
    enum class Kind { string, integer, boolean, array, object };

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

    Kind kind() const { return static_cast<Kind>(m_value.index()); }

    // Appends the compact text, encoded as UTF-8, to `out`.
    void write(std::string& out) const;
    std::string utf8Text() const;
    QString text() const;

    // Equal when the texts are canonically equivalent Unicode.
    friend bool operator==(const JSONValue& lhs, const JSONValue& rhs);

private:
    std::variant<std::string, qint64, bool, std::shared_ptr<const Array>,
                 std::shared_ptr<const Object>>
        m_value;
};

struct JSONMember {
    std::string key;
    JSONValue value;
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
