/*
 * Cuts a connection link into its parts with views over one trimmed copy of the text, from the
 * outside in: scheme, fragment, query, path, user id, then host and port. Only the host and the
 * query parameters are percent-decoded, and a bad escape there keeps the text as it was instead of
 * failing the parse. The throwing constructor wraps parse(); security() and network() apply their
 * defaults when they are called, so query() shows only what the link itself held.
 */
#include "kit/route/vless_link.h"

#include "kit/text/decimal_integer.h"

#include <QStringDecoder>

namespace tovani::kit {

namespace {

constexpr int highestPort = 65535;

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

std::optional<int> readPort(QStringView text) {
    const std::optional<qint64> port = readDecimalInteger(text);
    if (!port || *port < 0 || *port > highestPort)
        return std::nullopt;
    return static_cast<int>(*port);
}

// One broken escape keeps the whole text undecoded: "a%20b%zz" comes back unchanged, its valid %20
// included.
QString decodedOrKept(const QString& text) {
    if (!text.contains(u'%'))
        return text;
    return removingPercentEncoding(text).value_or(text);
}

} // namespace

std::optional<QString> removingPercentEncoding(QStringView text) {
    // Decoding overwrites the same buffer. An escape turns three bytes into one, so `out` never
    // passes `i` and no unread byte is lost.
    QByteArray bytes = text.toUtf8();
    qsizetype out = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        char byte = bytes[i];
        if (byte == '%') {
            if (i + 2 >= bytes.size())
                return std::nullopt;
            const int high = hexValue(static_cast<unsigned char>(bytes[i + 1]));
            const int low = hexValue(static_cast<unsigned char>(bytes[i + 2]));
            if (high < 0 || low < 0)
                return std::nullopt;
            byte = static_cast<char>(high * 16 + low);
            i += 2;
        }
        bytes[out++] = byte;
    }
    bytes.truncate(out);
    // Stateless makes a sequence cut off at the end an error, so "%C3" alone is refused; the other
    // flag keeps a leading byte order mark as a character.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // decode() converts only when its result becomes a QString, so the type must be spelled out
    // here for hasError() to see the outcome.
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

VlessLink::VlessLink(const QString& text) {
    std::optional<VlessLink> link = parse(text);
    if (!link)
        throw ParseError();
    *this = std::move(*link);
}

std::optional<VlessLink> VlessLink::parse(const QString& text) {
    VlessLink link;
    link.m_raw = text.trimmed();
    // The views below point into m_raw, which must stay untouched until the parts are copied out.
    const QStringView raw = link.m_raw;

    const qsizetype schemeEnd = raw.indexOf(u"://");
    if (schemeEnd < 0)
        return std::nullopt;
    link.m_scheme = raw.first(schemeEnd).toString().toLower();
    QStringView rest = raw.sliced(schemeEnd + 3);

    // The fragment goes first, so that a "?" inside the name does not start a query.
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0)
        rest = rest.first(hash);
    QStringView queryText;
    if (const qsizetype question = rest.indexOf(u'?'); question >= 0) {
        queryText = rest.sliced(question + 1);
        rest = rest.first(question);
    }
    if (const qsizetype slash = rest.indexOf(u'/'); slash >= 0)
        rest = rest.first(slash);

    QStringView authority = rest;
    if (const qsizetype at = rest.lastIndexOf(u'@'); at >= 0) {
        link.m_uuid = rest.first(at).toString();
        authority = rest.sliced(at + 1);
    }

    QStringView hostText = authority;
    if (!authority.startsWith(u'[')) {
        if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0) {
            hostText = authority.first(colon);
            const QStringView portText = authority.sliced(colon + 1);
            // "host:" keeps the default port 443, while a non-empty text that is no port fails the
            // whole parse.
            if (!portText.isEmpty()) {
                const std::optional<int> port = readPort(portText);
                if (!port)
                    return std::nullopt;
                link.m_port = *port;
            }
        }
    } else {
        // For "[::1]:8443" `close` is 4, so the host is the 3 characters "::1" and the port text
        // follows the colon.
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        hostText = authority.sliced(1, close - 1);
        const QStringView afterBracket = authority.sliced(close + 1);
        if (afterBracket.startsWith(u':')) {
            // Here an empty port text is refused, unlike the unbracketed form.
            const std::optional<int> port = readPort(afterBracket.sliced(1));
            if (!port)
                return std::nullopt;
            link.m_port = *port;
        }
    }

    link.m_host = decodedOrKept(hostText.toString()).toLower();
    link.m_query = parseQuery(queryText);
    return link;
}

QMap<QString, QString> VlessLink::parseQuery(QStringView text) {
    QMap<QString, QString> query;
    for (const QStringView piece : text.tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = piece.indexOf(u'=');
        const QStringView key = equals < 0 ? piece : piece.first(equals);
        if (key.isEmpty())
            continue;
        // A piece without "=" is stored with an empty value and counts as present: a bare
        // "security" makes security() return empty text, not its default.
        const QStringView value = equals < 0 ? QStringView() : piece.sliced(equals + 1);
        const auto decode = [](QStringView part) {
            QString spaced = part.toString();
            // Done before the percent-decoding so that an escaped plus survives: "a+b%2Bc" gives
            // "a b+c".
            spaced.replace(u'+', u' ');
            return decodedOrKept(spaced);
        };
        query.insert(decode(key), decode(value));
    }
    return query;
}

QString VlessLink::security() const {
    return m_query.value(QStringLiteral("security"), QStringLiteral("reality")).toLower();
}

QString VlessLink::network() const {
    const auto type = m_query.constFind(QStringLiteral("type"));
    if (type != m_query.cend())
        return type->toLower();
    return m_query.value(QStringLiteral("network"), QStringLiteral("tcp")).toLower();
}

} // namespace tovani::kit
