/*
 * Writes JSON values as compact UTF-8 text. A value is written recursively into one growing
 * string, and texts pass through a shared escaping routine that copies unescaped runs whole. Lists
 * of texts have a packed form, one buffer with end offsets, which is written like an ordinary
 * array. Equality is decided on the written text, so any change to the writing also changes which
 * values are equal.
 */
#include "kit/route/json_value.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tovani::kit {

namespace {

// Bytes that need an escape: control characters, the double quote and the backslash. Bytes of a
// multi-byte UTF-8 sequence are all 0x80 or above, so a byte-wise walk never splits a character.
constexpr std::array<bool, 256> escapeTable = [] {
    std::array<bool, 256> table{};
    for (int i = 0; i < 0x20; ++i)
        table[i] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// The multiplication repeats the byte in all eight places: 0x20 becomes 0x2020202020202020.
constexpr std::uint64_t eachByte(unsigned char byte) {
    return 0x0101010101010101ULL * byte;
}

// Whether any of eight bytes is a control character, a double quote or a backslash: the word
// tests of "Bit Twiddling Hacks" (a zero byte after XOR, a byte below 0x20).
bool anyNeedsEscape(std::uint64_t word) {
    // XOR with a repeated character turns a matching byte into zero, and subtracting 1 then sets
    // its top bit. `~v` drops bytes that had the top bit set already, such as UTF-8 bytes. A
    // borrow can mark a neighbour wrongly, but only when a true match lies below it, so the yes or
    // no answer stays exact.
    const auto hasZero = [](std::uint64_t v) {
        return (v - eachByte(0x01)) & ~v & eachByte(0x80);
    };
    const std::uint64_t below = (word - eachByte(0x20)) & ~word & eachByte(0x80);
    return (below | hasZero(word ^ eachByte('"')) | hasZero(word ^ eachByte('\\'))) != 0;
}

void writeEscape(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\b':
        out.append("\\b");
        return;
    case '\t':
        out.append("\\t");
        return;
    case '\n':
        out.append("\\n");
        return;
    case '\f':
        out.append("\\f");
        return;
    case '\r':
        out.append("\\r");
        return;
    case '"':
        out.append("\\\"");
        return;
    case '\\':
        out.append("\\\\");
        return;
    default: {
        constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escape, sizeof escape);
    }
    }
}

void writeInteger(std::string& out, qint64 number) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

// Appends the UTF-8 bytes of `text` to `out`.
void appendUtf8(std::string& out, QStringView text) {
    // Room for one byte per UTF-16 unit, which is exact for ASCII. At the first other character
    // the output is cut back to `start` and the whole text converted again, so nothing is written
    // twice and surrogate pairs stay together.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(text.size()));
    // ASCII, by far the common case, converts unit by unit.
    char* ascii = out.data() + start;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            const QByteArray utf8 = text.toUtf8();
            out.resize(start);
            out.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
            return;
        }
        *ascii++ = static_cast<char>(c.unicode());
    }
}

} // namespace

std::string toUtf8String(QStringView text, std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + static_cast<std::size_t>(text.size()));
    out.append(prefix);
    appendUtf8(out, text);
    return out;
}

JSONValue::JSONValue(std::shared_ptr<const JSONTextArray> texts) : m_value(std::move(texts)) {}

// Packs all texts into one buffer: prefix "p:" with "a" and "bc" gives "p:ap:bc" and the ends 3
// and 7. The reserved size counts UTF-16 units, so texts beyond ASCII may still make the buffer
// grow.
JSONValue JSONValue::texts(const QStringList& texts, std::string_view prefix) {
    auto array = std::make_shared<JSONTextArray>();
    std::size_t size = 0;
    for (const QString& text : texts)
        size += prefix.size() + static_cast<std::size_t>(text.size());
    array->utf8.reserve(size);
    array->ends.reserve(static_cast<std::size_t>(texts.size()));
    for (const QString& text : texts) {
        array->utf8.append(prefix);
        appendUtf8(array->utf8, text);
        array->ends.push_back(array->utf8.size());
    }
    return JSONValue(std::shared_ptr<const JSONTextArray>(std::move(array)));
}

void writeJSONString(std::string& out, std::string_view text) {
    out.push_back('"');
    // Start of the bytes not yet copied. It stays 0 while whole words are skipped, so the first
    // append below takes them along.
    std::size_t runStart = 0;
    std::size_t i = 0;
    // Most texts need no escape: skip them eight bytes at a time.
    for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        // memcpy reads the eight bytes without needing the text to be aligned.
        std::memcpy(&word, text.data() + i, sizeof word);
        if (anyNeedsEscape(word))
            break;
    }
    // Handles the word that stopped the skipping and everything after it, or the last few bytes.
    // For a"b it appends a, then the escaped quote, and b after the loop.
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!escapeTable[byte])
            continue;
        out.append(text.data() + runStart, i - runStart);
        writeEscape(out, byte);
        runStart = i + 1;
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out.push_back('"');
}

void JSONValue::write(std::string& out) const {
    // kind() must match the alternative held, since std::get throws otherwise. The array and
    // object pointers are dereferenced directly and must not be null.
    switch (kind()) {
    case Kind::string:
        writeJSONString(out, std::get<std::string>(m_value));
        return;
    case Kind::integer:
        writeInteger(out, std::get<qint64>(m_value));
        return;
    case Kind::boolean:
        out.append(std::get<bool>(m_value) ? "true" : "false");
        return;
    case Kind::array: {
        out.push_back('[');
        bool first = true;
        for (const JSONValue& element : *std::get<std::shared_ptr<const Array>>(m_value)) {
            if (!first)
                out.push_back(',');
            first = false;
            element.write(out);
        }
        out.push_back(']');
        return;
    }
    case Kind::textArray: {
        const JSONTextArray& array = *std::get<std::shared_ptr<const JSONTextArray>>(m_value);
        const std::string_view utf8 = array.utf8;
        out.push_back('[');
        bool first = true;
        std::size_t begin = 0;
        // Each text begins where the previous one ended, so the ends must never decrease; an empty
        // text simply repeats the previous end.
        for (const std::size_t end : array.ends) {
            if (!first)
                out.push_back(',');
            first = false;
            writeJSONString(out, utf8.substr(begin, end - begin));
            begin = end;
        }
        out.push_back(']');
        return;
    }
    case Kind::object: {
        out.push_back('{');
        bool first = true;
        // Members are written in stored order and duplicate keys are kept, so objects that differ
        // only in order compare unequal.
        for (const JSONMember& member : *std::get<std::shared_ptr<const Object>>(m_value)) {
            if (!first)
                out.push_back(',');
            first = false;
            writeJSONString(out, member.key);
            out.push_back(':');
            member.value.write(out);
        }
        out.push_back('}');
        return;
    }
    }
}

std::string JSONValue::utf8Text() const {
    std::string out;
    write(out);
    return out;
}

QString JSONValue::text() const {
    const std::string utf8 = utf8Text();
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A packed text array equals an ordinary array of the same strings, as both are written alike.
// When the bytes differ, both texts are compared in composed form, so "é" as one character equals
// "e" followed by a combining accent.
bool operator==(const JSONValue& lhs, const JSONValue& rhs) {
    const std::string left = lhs.utf8Text();
    const std::string right = rhs.utf8Text();
    if (left == right)
        return true;
    const auto canonical = [](const std::string& utf8) {
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))
            .normalized(QString::NormalizationForm_C);
    };
    return canonical(left) == canonical(right);
}

} // namespace tovani::kit
