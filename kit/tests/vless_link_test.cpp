/*
 * Pins down how a vless link is cut into scheme, user id, host, port and query, and how its text
 * is decoded. The cutting goes by fixed separators in a fixed order, so many inputs have a
 * separator turning up where another part is expected. There are two ways in that must agree:
 * parse() gives nothing for a malformed link, and the constructor throws. A bad port or an
 * unclosed bracket refuses the link, whereas escapes that do not decode are kept as written.
 */
#include "kit/route/vless_link.h"

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

using Query = QMap<QString, QString>;

struct CutCase {
    QString link;
    QString scheme;
    QString uuid;
    QString host;
    int port;
    Query query;
};

TEST(VlessLink, CutsAtFixedSeparatorsInOrder) {
    // Scheme and host are put in lower case, the user id is not, and a link without a port gets
    // 443. In id@host/path@other:9 the path is cut before the "@" is looked for, so other:9 never
    // becomes the host. The host is decoded first and put in lower case afterwards; the other way
    // round, the capital letter hidden in %C3%89 would stay a capital.
    const std::vector<CutCase> cases = {
        {QStringLiteral("vless://id@host:8443?a=1#name"),
         "vless",
         "id",
         "host",
         8443,
         {{"a", "1"}}},
        {QStringLiteral("VLESS://ID@HOST"), "vless", "ID", "host", 443, {}},
        {QStringLiteral("://id@host"), "", "id", "host", 443, {}},
        // The fragment is cut first: its "?" and "&" add nothing.
        {QStringLiteral("vless://id@host#frag?b=2&c=3"), "vless", "id", "host", 443, {}},
        {QStringLiteral("vless://id@host?a=1#x&b=2"), "vless", "id", "host", 443, {{"a", "1"}}},
        // The query is cut before the path, so a "/" inside it cuts nothing.
        {QStringLiteral("vless://id@host:1/some/path?p=/x/y"),
         "vless",
         "id",
         "host",
         1,
         {{"p", "/x/y"}}},
        {QStringLiteral("vless://id@host/path@other:9"), "vless", "id", "host", 443, {}},
        // The last "@" separates the user id, which is kept verbatim.
        {QStringLiteral("vless://a@b%40C@Host:5"), "vless", "a@b%40C", "host", 5, {}},
        {QStringLiteral("vless://host:7"), "vless", "", "host", 7, {}},
        {QStringLiteral("vless://"), "vless", "", "", 443, {}},
        {QStringLiteral("vless://@"), "vless", "", "", 443, {}},
        // Only the first "://" separates the scheme; the path cut then drops "//c@d".
        {QStringLiteral("a://b://c@d"), "a", "", "b", 443, {}},
        {QStringLiteral("vless://id@H%C3%89ST.Example"),
         "vless",
         "id",
         QString::fromUtf8("h\xc3\xa9st.example"),
         443,
         {}},
        {QStringLiteral("vless://id@ho%zzst"), "vless", "id", "ho%zzst", 443, {}},
    };
    for (const auto& c : cases) {
        const std::optional<VlessLink> link = VlessLink::parse(c.link);
        // Ends the test at the first link that does not parse, because the checks below
        // dereference the result.
        ASSERT_TRUE(link) << c.link.toStdString();
        EXPECT_EQ(link->scheme(), c.scheme) << c.link.toStdString();
        EXPECT_EQ(link->uuid(), c.uuid) << c.link.toStdString();
        EXPECT_EQ(link->host(), c.host) << c.link.toStdString();
        EXPECT_EQ(link->port(), c.port) << c.link.toStdString();
        EXPECT_EQ(link->query(), c.query) << c.link.toStdString();
    }
}

TEST(VlessLink, RawIsTheTrimmedInput) {
    // Only blanks at the two ends go. The fragment stays in raw() although no other part of the
    // link uses it.
    const VlessLink link(QStringLiteral(" \t vless://id@host?a=1#n \r\n"));
    EXPECT_EQ(link.raw(), QStringLiteral("vless://id@host?a=1#n"));
}

struct PortCase {
    QString authority;
    std::optional<int> port; // nothing: malformed
    // The default lets the rows that use the plain host leave this out.
    QString host = QStringLiteral("host");
};

TEST(VlessLink, ReadsPortsStrictly) {
    // Ports run from 0 to 65535; a sign and leading zeros are allowed, blanks are not. Without
    // brackets the last colon separates the port, so a:b:80 is host a:b. With brackets only a
    // colon right after "]" starts a port: in "]junk:80" the rest is ignored and the port is 443.
    // An empty port is 443 after a plain host, but malformed after a bracket. A "[" that is never
    // closed is malformed too.
    const std::vector<PortCase> cases = {
        {QStringLiteral("host:8443"), 8443},
        {QStringLiteral("host:"), 443},
        {QStringLiteral("host"), 443},
        {QStringLiteral("host:0"), 0},
        {QStringLiteral("host:65535"), 65535},
        {QStringLiteral("host:+80"), 80},
        {QStringLiteral("host:-0"), 0},
        {QStringLiteral("host:008"), 8},
        {QStringLiteral("host:65536"), std::nullopt},
        {QStringLiteral("host:70000"), std::nullopt},
        {QStringLiteral("host:-1"), std::nullopt},
        {QStringLiteral("host:abc"), std::nullopt},
        {QStringLiteral("host: 80"), std::nullopt},
        {QStringLiteral("host:80 "), std::nullopt},
        {QStringLiteral("host:+"), std::nullopt},
        {QStringLiteral("host:99999999999999999999"), std::nullopt},
        {QString::fromUtf8("host:\xd9\xa8\xd9\xa0"), std::nullopt}, // digits of another script
        {QStringLiteral("a:b:80"), 80, QStringLiteral("a:b")},
        {QStringLiteral("[2001:db8::1]:8443"), 8443, QStringLiteral("2001:db8::1")},
        {QStringLiteral("[2001:DB8::1]"), 443, QStringLiteral("2001:db8::1")},
        {QStringLiteral("[2001:db8::1]junk"), 443, QStringLiteral("2001:db8::1")},
        {QStringLiteral("[2001:db8::1]junk:80"), 443, QStringLiteral("2001:db8::1")},
        {QStringLiteral("[::1]:0"), 0, QStringLiteral("::1")},
        {QStringLiteral("[]:80"), 80, QString()},
        {QStringLiteral("[2001:db8::1]:"), std::nullopt},
        {QStringLiteral("[2001:db8::1]:x"), std::nullopt},
        {QStringLiteral("[2001:db8::1]:70000"), std::nullopt},
        {QStringLiteral("[2001:db8::1"), std::nullopt},
        {QStringLiteral("[2001:db8::1:80"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The query at the end keeps the blank in "host:80 " inside the link. At the very end it
        // would be trimmed off, and the case would parse as port 80.
        const QString text = QStringLiteral("vless://id@") + c.authority + QStringLiteral("?x=1");
        const std::optional<VlessLink> link = VlessLink::parse(text);
        EXPECT_EQ(link.has_value(), c.port.has_value()) << text.toStdString();
        // Both are checked because a mismatch was only reported above, and dereferencing an empty
        // optional here would be undefined.
        if (link && c.port) {
            EXPECT_EQ(link->port(), *c.port) << text.toStdString();
            EXPECT_EQ(link->host(), c.host) << text.toStdString();
        }
    }
}

TEST(VlessLink, ConstructorThrowsOnMalformedLinks) {
    // In turn: no separator, a separator with one slash too few, a port that is no number, and a
    // bracket that is never closed.
    for (const char* text :
         {"no separator", "vless:/id@host", "vless://id@host:x", "vless://[::1"}) {
        EXPECT_FALSE(VlessLink::parse(QString::fromUtf8(text))) << text;
        EXPECT_THROW(VlessLink(QString::fromUtf8(text)), VlessLink::ParseError) << text;
    }
}

struct DecodeCase {
    QString text;
    std::optional<QString> expected;
};

TEST(VlessLink, PercentDecodingIsStrict) {
    // Decoding is all or nothing: one bad escape refuses the whole text, even if the rest is
    // plain, as in a%zz. The escaped bytes must form valid UTF-8, so %C3%A9 gives one letter and
    // %C3 alone gives nothing. In %%41 the first "%" is followed by "%4", which is not two hex
    // digits.
    const std::vector<DecodeCase> cases = {
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QStringLiteral("a%20b"), QStringLiteral("a b")},
        {QStringLiteral("%2f%2F"), QStringLiteral("//")},
        {QStringLiteral("%C3%A9"), QString::fromUtf8("\xc3\xa9")},
        {QStringLiteral("%F0%9F%98%80"), QString::fromUtf8("\xf0\x9f\x98\x80")},
        {QStringLiteral("%EF%BB%BFx"), QChar(0xfeff) + QStringLiteral("x")}, // a BOM stays
        {QString::fromUtf8("\xc3\xa9%41"), QString::fromUtf8("\xc3\xa9"
                                                             "A")},
        {QStringLiteral("%00"), QString(QChar(0))},
        {QStringLiteral("%"), std::nullopt},
        {QStringLiteral("%4"), std::nullopt},
        {QStringLiteral("a%zz"), std::nullopt},
        {QStringLiteral("%%41"), std::nullopt},
        {QStringLiteral("%C3"), std::nullopt},          // cut sequence
        {QStringLiteral("%C0%AF"), std::nullopt},       // overlong
        {QStringLiteral("%ED%A0%80"), std::nullopt},    // surrogate
        {QStringLiteral("%F4%90%80%80"), std::nullopt}, // beyond U+10FFFF
        {QStringLiteral("%FF"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(removingPercentEncoding(c.text), c.expected) << c.text.toStdString();
}

struct QueryCase {
    QString text;
    Query expected;
};

TEST(VlessLink, ParseQuery) {
    // Pieces are split at "&", and each at its first "=", so a=b=c gives b=c. A piece without "="
    // gets an empty value, and one with an empty key is dropped. A plus turns into a space before
    // escapes are decoded, which is why %2B still gives a plus. The last of several equal keys
    // wins, and keys are compared after decoding: %61=1&a=2 leaves a as 2.
    const std::vector<QueryCase> cases = {
        {QString(), {}},
        {QStringLiteral("a=1&&b=2&=x&c"), {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {QStringLiteral("a+b=c%20d"), {{"a b", "c d"}}},
        {QStringLiteral("a=%zz"), {{"a", "%zz"}}},
        {QStringLiteral("a=x+%zz"), {{"a", "x %zz"}}}, // spaces stay when escapes do not decode
        {QStringLiteral("a=%2B"), {{"a", "+"}}},
        {QStringLiteral("a=1&a=2"), {{"a", "2"}}},
        {QStringLiteral("a=b=c"), {{"a", "b=c"}}},
        {QStringLiteral("%61=1&a=2"), {{"a", "2"}}},
        {QStringLiteral("k=%C3%A9"), {{"k", QString::fromUtf8("\xc3\xa9")}}},
        {QStringLiteral("k=%C3"), {{"k", "%C3"}}},
        {QStringLiteral("&&&"), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VlessLink::parseQuery(c.text), c.expected) << c.text.toStdString();
}

struct DerivedCase {
    const char* query;
    const char* security;
    const char* network;
};

TEST(VlessLink, SecurityAndNetworkDefaultsAndPrecedence) {
    // The defaults apply only when a key is missing. A key that is present but empty still counts,
    // so "type=" hides network=ws and gives an empty network, and "security=" gives an empty
    // security. Values are put in lower case.
    const std::vector<DerivedCase> cases = {
        {"", "reality", "tcp"},
        {"security=TLS&type=XHTTP&network=tcp", "tls", "xhttp"},
        {"network=WS", "reality", "ws"},
        {"type=&network=ws&security=", "", ""},
    };
    for (const auto& c : cases) {
        // The first row leaves a link that ends in "?", which must read like one with no query.
        const VlessLink link(QStringLiteral("vless://id@host?") + QString::fromUtf8(c.query));
        EXPECT_EQ(link.security(), QString::fromUtf8(c.security)) << c.query;
        EXPECT_EQ(link.network(), QString::fromUtf8(c.network)) << c.query;
    }
}

TEST(VlessLink, EqualityComparesTheQueryAsAMap) {
    EXPECT_EQ(VlessLink(QStringLiteral("vless://id@host?a=1&b=2")),
              VlessLink(QStringLiteral("vless://id@host?a=1&b=2")));
    // raw differs, so links with reordered queries are different links.
    EXPECT_NE(VlessLink(QStringLiteral("vless://id@host?a=1&b=2")),
              VlessLink(QStringLiteral("vless://id@host?b=2&a=1")));
    // The user id keeps its case when parsed, so these two differ in uuid() as well as in raw().
    EXPECT_NE(VlessLink(QStringLiteral("vless://id@host")),
              VlessLink(QStringLiteral("vless://ID@host")));
}

} // namespace
} // namespace tovani::kit
