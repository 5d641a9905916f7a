/*
 * Checks how a vless link and the user's routing choices become the JSON text of an Xray
 * configuration, and which error kind a bad link gives. Some tests compare the built text byte for
 * byte, with golden files or literal fragments; others parse it and look up single values through
 * the small helpers at the top. One test also sends the text through the tunnel's own edits and
 * shape check, so that builder and tunnel stay in agreement. The tests share only constants and
 * helpers without state, so they can run in any order.
 */
#include "kit/route/xray_config_builder.h"

#include "kit/api/probe_urls.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

using XrayConfigBuilder::FixedRoutes;
using Kind = XrayConfigError::Kind;

const FixedRoutes fixedRoutes = {
    {QUrl(QStringLiteral("https://probe.tovani.test/api/probe/bulk/v1")),
     QUrl(QStringLiteral("https://api.tovani.test/api/probe/bulk/v1"))},
    {QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"),
     QStringLiteral("192.168.0.0/16"), QStringLiteral("127.0.0.0/8"),
     QStringLiteral("169.254.0.0/16"), QStringLiteral("100.64.0.0/10"),
     QStringLiteral("224.0.0.0/4"), QStringLiteral("255.255.255.255/32"),
     QStringLiteral("fc00::/7"), QStringLiteral("fe80::/10")},
};

// The expected text in reality_tcp.json belongs to this link, so the two change together. The
// mixed-case host, the encoded slash in spx and the fragment are there to be normalized, decoded
// or left out.
const QString realityLink = QStringLiteral(
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@Edge-1.Example.NET:8443?type=tcp&security=reality"
    "&sni=www.example.com&fp=firefox&pbk=Zm9vYmFyYmF6cXV4&sid=ab12&spx=%2Fwelcome#Frankfurt");

// Scheme, security and transport are in capitals, the host is a bracketed IPv6 address and a path
// follows the port, so one link covers several spellings. The expected text is tls_xhttp.json.
const QString tlsLink = QStringLiteral(
    "VLESS://6b1d8f0e-2c3a-4e5f-9a7b-1c2d3e4f5a6b@[2001:DB8::7]:2053/ignored?security=TLS"
    "&type=XHTTP&sni=cdn.example.com&path=%2Fxh%2Fup&mode=packet-up&xmc=3&xhr=100-5000&xpi=10-20"
    "&flow=xtls-rprx-vision#Edge%20B");

// The golden files are laid out for reading; white space outside strings is dropped before the
// byte-for-byte comparison.
QString goldenText(const char* name) {
    QFile file(QStringLiteral(TOVANI_SOURCE_DIR "/kit/tests/golden/") + QLatin1String(name));
    // An unreadable file gives an empty text. The golden tests assert that the text is not empty
    // before comparing, so a missing file is not reported as a difference in the builder's output.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString pretty = QString::fromUtf8(file.readAll());
    QString compact;
    bool inString = false;
    bool escaped = false;
    for (const QChar c : pretty) {
        if (inString) {
            // The character after a backslash never ends the string. In "a\"b" the inner quote is
            // passed over; in "\\" the second backslash uses up the escape, so the quote after it
            // closes the string.
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c.isSpace()) {
            // Reached only outside strings, so indentation and line breaks go, while a space
            // inside a value stays and is compared.
            continue;
        }
        compact.append(c);
    }
    return compact;
}

// Errors thrown by the builder pass through to the test. Text that is not valid JSON gives an
// empty object, so later lookups find nothing and their expectations fail. QJsonObject sorts its
// keys, so key order has to be checked on the text itself.
QJsonObject buildObject(const QString& link, const RoutingOptions& routing = {}) {
    return QJsonDocument::fromJson(XrayConfigBuilder::build(link, routing, fixedRoutes).toUtf8())
        .object();
}

// The proxy is expected as the first outbound. Xray sends traffic that no rule matches to the
// first outbound, so its place is part of the behaviour.
QJsonObject proxyOutbound(const QJsonObject& config) {
    return config[u"outbounds"].toArray().at(0).toObject();
}

QJsonObject streamSettings(const QJsonObject& config) {
    return proxyOutbound(config)[u"streamSettings"].toObject();
}

// Xray applies the first rule that matches, so the tests address rules by position: index 3 holds
// the proxied hosts, and the last one holds the private networks.
QJsonArray rules(const QJsonObject& config) {
    return config[u"routing"].toObject()[u"rules"].toArray();
}

TEST(XrayConfigBuilder, RealityOverTcpMatchesGoldenText) {
    // Both backend addresses and one probe endpoint share a host, differing in letter case, port
    // and path. QUrl lower-cases hosts, so all three come down to api.tovani.test.
    const RoutingOptions routing{QStringLiteral("gb"),
                                 {QStringLiteral("example.org"), QStringLiteral("intranet.corp")},
                                 {QUrl(QStringLiteral("https://API.Tovani.test/")),
                                  QUrl(QStringLiteral("https://api.tovani.test:8443/v2/"))}};
    const QString expected = goldenText("reality_tcp.json");
    ASSERT_FALSE(expected.isEmpty());
    // Compared as text and not as parsed JSON, so a changed key order or number format fails too.
    EXPECT_EQ(XrayConfigBuilder::build(realityLink, routing, fixedRoutes), expected);
}

TEST(XrayConfigBuilder, TlsOverXhttpMatchesGoldenText) {
    // The country comes in lower case with white space around it, so the golden text also pins
    // what the builder makes of such input.
    const RoutingOptions routing{QStringLiteral(" de\n"),
                                 {QStringLiteral("bank.example")},
                                 {QUrl(QStringLiteral("https://api.tovani.test"))}};
    const QString expected = goldenText("tls_xhttp.json");
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(XrayConfigBuilder::build(tlsLink, routing, fixedRoutes), expected);
}

// The tunnel provider runs only configurations of the builder's shapes: every golden text, and
// what the builder makes of links of each kind with each combination of routing choices, with and
// without the tunnel's mark, before and after the tunnel's own edits.
TEST(XrayConfigBuilder, ItsConfigurationsAreOfAShapeTheTunnelAccepts) {
    using tunnel_shared::XrayRuntimeConfig;
    const auto expectAccepted = [](const QString& text) {
        for (const std::optional<quint32> mark :
             {std::optional<quint32>(), std::optional(29806u)}) {
            // The text carries no mark yet, even in the round where one is set, so the check has
            // to accept unmarked text in both rounds.
            auto refusal = XrayRuntimeConfig::unacceptedShape(text, mark);
            // The message is evaluated only when the expectation fails, which is when refusal
            // holds a text, so an empty optional is not dereferenced.
            EXPECT_FALSE(refusal) << refusal->toStdString();
            for (const bool strip : {false, true}) {
                auto edited = XrayRuntimeConfig::patch(text, 40001, 40002, strip).text;
                // The edits build on each other: ports first, then the health login, then the
                // mark. An edit that gives no value hands an empty text to what follows.
                edited = XrayRuntimeConfig::requireHealthLogin(
                             edited, XrayRuntimeConfig::HealthLogin::fresh())
                             .value_or(QString());
                if (mark)
                    edited = XrayRuntimeConfig::markOutbounds(edited, *mark).value_or(QString());
                refusal = XrayRuntimeConfig::unacceptedShape(edited, mark);
                EXPECT_FALSE(refusal) << refusal->toStdString();
            }
        }
    };

    const QDir goldenFolder(QStringLiteral(TOVANI_SOURCE_DIR "/kit/tests/golden"));
    const auto goldenFiles = goldenFolder.entryList({QStringLiteral("*.json")}, QDir::Files);
    // With a wrong folder the loop below would run zero times and the test would pass without
    // having checked a golden file.
    ASSERT_FALSE(goldenFiles.isEmpty());
    // The folder is listed at run time, so a newly added golden file is covered without a change
    // here.
    for (const auto& name : goldenFiles) {
        SCOPED_TRACE(name.toStdString());
        // The temporary byte array lives until the end of the full expression, so the pointer
        // stays valid while goldenText reads the name.
        expectAccepted(goldenText(name.toUtf8().constData()));
    }

    const QString realityRawLink = QStringLiteral(
        "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.4:443?type=raw&security=reality"
        "&sni=www.example.com&pbk=Zm9vYmFy&sid=ab12");
    // No security is named, so reality applies, and no port is given. The tuning values are single
    // numbers, not ranges.
    const QString realityXhttpLink = QStringLiteral(
        "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net?type=xhttp&pbk=Zm9vYmFy"
        "&host=cdn.example.com&xmc=1&xhr=5000&xpi=7");
    // Neither a server name nor a host, and ranges the builder clamps or replaces.
    const QString bareXhttpLink = QStringLiteral(
        "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net?type=xhttp&pbk=Zm9vYmFy"
        "&xhr=10-20&xpi=0-600&xmc=9");
    // Reality over a transport the builder writes no settings for: the engine's defaults.
    const QString realityGrpcLink = QStringLiteral(
        "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.4:443?type=grpc&security=reality"
        "&sni=www.example.com&pbk=Zm9vYmFy");
    // Every default: reality over tcp with the default flow, on port 0 of an address.
    const QString shortestLink = QStringLiteral("vless://id@192.0.2.1:0?pbk=k");
    // Parameters that are present but empty count as given: the empty flow leaves the user without
    // a flow key instead of bringing in the default one.
    const QString emptyFlowLink = QStringLiteral("vless://id@edge.example.net?flow=&pbk=k&sni=");

    const QList<QUrl> bases{QUrl(QStringLiteral("https://api.tovani.test/"))};
    // One split site is a domain and the other an IPv4 address; both arrive through the same list,
    // so the tunnel has to accept the rules made from either.
    const QStringList sites{QStringLiteral("example.org"), QStringLiteral("192.0.2.7")};
    std::vector<std::pair<RoutingOptions, FixedRoutes>> choices;
    // A country with a domain, one without (io), and none; with and without split sites, backend
    // hosts and probe endpoints.
    for (const QString& country : {QStringLiteral("gb"), QStringLiteral("io"), QString()}) {
        for (const QStringList& split : {sites, QStringList()}) {
            for (const QList<QUrl>& apiBases : {bases, QList<QUrl>()}) {
                const RoutingOptions routing{country, split, apiBases};
                // Here the application's endpoints and the tunnel's own network list are used
                // instead of the test's constants, since this test is about what the two sides
                // really exchange.
                choices.emplace_back(routing, FixedRoutes{ProbeURLs::bulkURLs(),
                                                          XrayRuntimeConfig::privateNetworks()});
                choices.emplace_back(routing,
                                     FixedRoutes{{}, XrayRuntimeConfig::privateNetworks()});
            }
        }
    }
    // Three countries, two split lists, two backend lists and two sets of probe endpoints make 24
    // choices; with eight links that is 192 built texts, each taken through both marks and both
    // strip settings.
    for (const auto& link : {realityLink, tlsLink, realityRawLink, realityXhttpLink, bareXhttpLink,
                             realityGrpcLink, shortestLink, emptyFlowLink}) {
        // expectAccepted reports failures from the same few lines whatever the input, so the
        // traces are what tells which link and choice failed.
        SCOPED_TRACE(link.toStdString());
        for (const auto& [routing, fixed] : choices) {
            SCOPED_TRACE(routing.localCountry.toStdString() + " " +
                         routing.splitDomains.join(u' ').toStdString() + " " +
                         std::to_string(routing.apiBases.size() + fixed.probeURLs.size()));
            expectAccepted(XrayConfigBuilder::build(link, routing, fixed));
        }
    }
}

TEST(XrayConfigBuilder, ApplicationRoutesAreTheProbeEndpointsAndThePrivateNetworks) {
    // Without the third argument the builder falls back to the application's fixed routes, which
    // are what this test looks at.
    const QJsonObject config =
        QJsonDocument::fromJson(
            XrayConfigBuilder::build(QStringLiteral("vless://id@h?pbk=k"), {}).toUtf8())
            .object();
    const QJsonArray all = rules(config);
    // Ties the copy in fixedRoutes to the application's list, order included: a network added to
    // one has to be added to the other.
    EXPECT_EQ(all.last()[u"ip"].toArray(), QJsonArray::fromStringList(fixedRoutes.privateNetworks));
    const QJsonArray proxied = all[3][u"domain"].toArray();
    for (const QUrl& url : ProbeURLs::bulkURLs()) {
        EXPECT_TRUE(proxied.contains(QStringLiteral("full:") + url.host()))
            << url.toString().toStdString();
    }
}

// A value drawn at random or from the clock would make the texts differ, and the golden
// comparisons could not hold either.
TEST(XrayConfigBuilder, SameInputGivesSameBytes) {
    const RoutingOptions routing{QStringLiteral("fr"),
                                 {QStringLiteral("a.example"), QStringLiteral("b.example")},
                                 {QUrl(QStringLiteral("https://api.tovani.test"))}};
    const QString first = XrayConfigBuilder::build(tlsLink, routing, fixedRoutes);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(XrayConfigBuilder::build(tlsLink, routing, fixedRoutes), first);
}

struct ErrorCase {
    const char* link;
    Kind expected;
};

TEST(XrayConfigBuilder, FirstFailingCheckDecidesTheError) {
    const std::vector<ErrorCase> cases = {
        {"no separator at all", Kind::unsupportedConfig},
        {"vless://id@[::1:443?pbk=k", Kind::unsupportedConfig},           // unreadable authority
        {"vless://id@host:99999?pbk=k", Kind::unsupportedConfig},         // unreadable port
        {"vmess://id@host:443?pbk=k", Kind::unsupportedConfig},           // wrong scheme ...
        {"vmess://@:443?security=none", Kind::unsupportedConfig},         // ... wins over the rest
        {"vless://@host:443?pbk=k", Kind::incompleteConfig},              // no user id
        {"vless://id@:443?pbk=k", Kind::incompleteConfig},                // no host
        {"vless://@:443?security=none", Kind::incompleteConfig},          // before the security
        {"vless://id@host:443", Kind::incompleteReality},                 // no key at all
        {"vless://id@host:443?pbk=&password=k", Kind::incompleteReality}, // present but empty
        {"vless://id@host:443?security=tls&type=tcp", Kind::tlsRequiresXhttp},
        {"vless://id@host:443?security=tls", Kind::tlsRequiresXhttp}, // transport defaults to tcp
        {"vless://id@host:443?security=tls&type=xhttp", Kind::incompleteTls},
        {"vless://id@host:443?security=tls&type=xhttp&sni=&serverName=s", Kind::incompleteTls},
        {"vless://id@host:443?security=none&pbk=k", Kind::unsupportedSecurity},
        {"vless://id@host:443?security=&pbk=k", Kind::unsupportedSecurity},
    };
    for (const auto& c : cases) {
        try {
            XrayConfigBuilder::build(QString::fromUtf8(c.link), {}, fixedRoutes);
            // Records the failure without leaving the test, so the remaining links are still
            // tried.
            ADD_FAILURE() << "built " << c.link;
        } catch (const XrayConfigError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.link;
        }
    }
}

TEST(XrayConfigBuilder, ErrorTextsAreFixedAndNeverEchoTheLink) {
    const std::vector<std::pair<Kind, QString>> texts = {
        {Kind::unsupportedConfig, QStringLiteral("unsupported VPN config")},
        {Kind::incompleteConfig, QStringLiteral("incomplete server config")},
        {Kind::incompleteReality, QStringLiteral("incomplete server key")},
        {Kind::tlsRequiresXhttp, QStringLiteral("unsupported server transport")},
        {Kind::incompleteTls, QStringLiteral("incomplete server name")},
        {Kind::unsupportedSecurity, QStringLiteral("unsupported server security")},
    };
    for (const auto& [kind, text] : texts)
        EXPECT_EQ(XrayConfigError(kind).description(), text);

    try {
        // Fails because tls needs xhttp and the transport defaults to tcp. The user part is a
        // recognizable word, and the exact comparison below shows that it does not reach the
        // message.
        XrayConfigBuilder::build(QStringLiteral("vless://secret-user@host:443?security=tls"), {},
                                 fixedRoutes);
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("unsupported server transport"));
    }
}

TEST(XrayConfigBuilder, KeyPrecedenceFirstPresentNameWinsEvenWhenEmpty) {
    const QJsonObject reality = streamSettings(buildObject(
        QStringLiteral("vless://id@h?sni=&serverName=other&password=pw"
                       "&fingerprint=safari&shortId=s1&spiderX=/x")))[u"realitySettings"]
                                    .toObject();
    // The sni parameter is present, though empty, so it wins and serverName=other is not
    // consulted.
    EXPECT_EQ(reality[u"serverName"].toString(), QString());
    // With neither pbk nor publicKey in the link, password supplies the key.
    EXPECT_EQ(reality[u"publicKey"].toString(), QStringLiteral("pw"));
    EXPECT_EQ(reality[u"fingerprint"].toString(), QStringLiteral("safari"));
    EXPECT_EQ(reality[u"shortId"].toString(), QStringLiteral("s1"));
    EXPECT_EQ(reality[u"spiderX"].toString(), QStringLiteral("/x"));

    const QJsonObject preferred = streamSettings(buildObject(QStringLiteral(
        "vless://id@h?pbk=first&publicKey=second&password=third")))[u"realitySettings"]
                                      .toObject();
    EXPECT_EQ(preferred[u"publicKey"].toString(), QStringLiteral("first"));
}

struct StreamCase {
    const char* link;
    std::optional<QString> flow; // nothing: no "flow" key
    QStringList streamKeys;      // in order
    // Nothing means that no "host" key is written, which is also expected where there are no xhttp
    // settings at all.
    std::optional<QString> xhttpHost;
};

TEST(XrayConfigBuilder, StreamAndUserFollowSecurityAndTransport) {
    const QString rs = QStringLiteral("realitySettings");
    const QString ts = QStringLiteral("tlsSettings");
    const QString xs = QStringLiteral("xhttpSettings");
    const QString n = QStringLiteral("network");
    const QString s = QStringLiteral("security");
    const QString vision = QStringLiteral("xtls-rprx-vision");
    // The default flow appears for reality over tcp when the link names none; with ws or xhttp it
    // is left out. The xhttp host is the host parameter if present, else the server name: sni=sn
    // alone gives sn, adding host=hh gives hh, and an empty host= gives no key. The last case
    // shows that network is read like type.
    const std::vector<StreamCase> cases = {
        {"vless://id@h?pbk=k", vision, {n, s, rs}, std::nullopt},
        {"vless://id@h?pbk=k&flow=", std::nullopt, {n, s, rs}, std::nullopt},
        {"vless://id@h?pbk=k&flow=custom", QStringLiteral("custom"), {n, s, rs}, std::nullopt},
        {"vless://id@h?pbk=k&type=ws", std::nullopt, {n, s, rs}, std::nullopt},
        {"vless://id@h?pbk=k&type=xhttp", std::nullopt, {n, s, rs, xs}, std::nullopt},
        {"vless://id@h?pbk=k&type=xhttp&sni=sn", std::nullopt, {n, s, rs, xs}, "sn"},
        {"vless://id@h?pbk=k&type=xhttp&sni=sn&host=hh", std::nullopt, {n, s, rs, xs}, "hh"},
        {"vless://id@h?security=tls&type=xhttp&sni=sn&host=",
         std::nullopt,
         {n, s, ts, xs},
         std::nullopt},
        {"vless://id@h?security=TLS&network=XHTTP&sni=sn", std::nullopt, {n, s, ts, xs}, "sn"},
    };
    for (const auto& c : cases) {
        const QJsonObject config = buildObject(QString::fromUtf8(c.link));
        const QJsonObject user =
            proxyOutbound(config)[u"settings"][u"vnext"][0][u"users"][0].toObject();
        EXPECT_EQ(user.contains(u"flow"), c.flow.has_value()) << c.link;
        if (c.flow) {
            EXPECT_EQ(user[u"flow"].toString(), *c.flow) << c.link;
        }
        const QJsonObject stream = streamSettings(config);
        // QJsonObject returns its keys sorted, so both lists are sorted and only the set of keys
        // is compared. The order in the text is checked by StreamKeysKeepTheirOrder.
        QStringList keys = stream.keys();
        QStringList expectedKeys = c.streamKeys;
        keys.sort();
        expectedKeys.sort();
        EXPECT_EQ(keys, expectedKeys) << c.link;
        const QJsonObject xhttp = stream[u"xhttpSettings"].toObject();
        EXPECT_EQ(xhttp.contains(u"host"), c.xhttpHost.has_value()) << c.link;
        if (c.xhttpHost) {
            EXPECT_EQ(xhttp[u"host"].toString(), *c.xhttpHost) << c.link;
        }
    }
}

TEST(XrayConfigBuilder, StreamKeysKeepTheirOrder) {
    const QString text = XrayConfigBuilder::build(
        QStringLiteral("vless://id@h?pbk=k&type=xhttp&sni=s"), {}, fixedRoutes);
    // Searched for in the raw text because parsing would lose the order. It also pins the
    // defaults: the link gives only key, transport and server name, so the fingerprint becomes
    // chrome, the path a slash, the mode auto, and the short id and spiderX are written as empty
    // strings.
    EXPECT_TRUE(text.contains(QStringLiteral(
        R"("streamSettings":{"network":"xhttp","security":"reality","realitySettings":{"serverName":"s","fingerprint":"chrome","publicKey":"k","shortId":"","spiderX":""},"xhttpSettings":{"path":"/","mode":"auto","host":"s","extra":{"xPaddingBytes":"100-1000","scMinPostsIntervalMs":"20-60","xmux":{"maxConnections":2,"cMaxReuseTimes":0,"hMaxRequestTimes":"600-900","hMaxReusableSecs":"300-600","hKeepAlivePeriod":0}}}})")))
        << text.toStdString();
}

TEST(XrayConfigBuilder, LinkTextIsEscapedNotSpliced) {
    // A decoded parameter cannot break out of its string.
    const QString text = XrayConfigBuilder::build(
        QStringLiteral("vless://id@h?pbk=k%22%2C%22x%22%3A%22y%0A&sid=%5C"), {}, fixedRoutes);
    // The decoded key is k","x":"y and a line break. Pasted in unescaped, it would close the
    // string and add a member x to the settings.
    EXPECT_TRUE(text.contains(QStringLiteral(R"("publicKey":"k\",\"x\":\"y\n")")));
    EXPECT_TRUE(text.contains(QStringLiteral(R"("shortId":"\\")")));
    EXPECT_FALSE(QJsonDocument::fromJson(text.toUtf8()).isNull());
}

struct MaxConnectionsCase {
    QString text;
    int expected;
};

// Values outside 1 to 3 are replaced by 2, not clamped, so 4 gives 2 and not 3. Spaces and tabs
// around the number are ignored, but a line break is not: "3\n" falls back to 2.
TEST(XrayConfigBuilder, MaxConnectionsAcceptsOneToThree) {
    const std::vector<MaxConnectionsCase> cases = {
        {QStringLiteral("3"), 3},
        {QStringLiteral(" 3 "), 3},
        {QStringLiteral("\t1\t"), 1},
        {QStringLiteral("+2"), 2},
        {QString::fromUtf8("\xc2\xa0"
                           "3"),
         3}, // a no-break space is a space
        {QStringLiteral("0"), 2},
        {QStringLiteral("4"), 2},
        {QStringLiteral("-1"), 2},
        {QStringLiteral("a"), 2},
        {QStringLiteral("3\n"), 2},
        {QStringLiteral("1 1"), 2},
        {QStringLiteral(""), 2},
        {QString(), 2},
        {QStringLiteral("99999999999999999999"), 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XrayConfigBuilder::maxConnections(c.text), c.expected) << c.text.toStdString();
}

struct RangeCase {
    QString text;
    // Returned unchanged whenever the text is refused, even if it is no range itself.
    QString defaultText;
    int min;
    int max;
    QString expected;
};

// Each end is clamped by itself, so 10-20 within 60 to 3600 becomes 60-60. The order is compared
// first: 5000-4000 falls back to the default although both ends would clamp to 3600. Numbers are
// written anew, which drops leading zeros, and more than nine digits are refused.
TEST(XrayConfigBuilder, RangeClampsOrFallsBack) {
    const QString xhr = QStringLiteral("300-600");
    const QString xpi = QStringLiteral("20-60");
    const std::vector<RangeCase> cases = {
        {QStringLiteral("100"), xhr, 60, 3600, QStringLiteral("100")},
        {QStringLiteral("10-20"), xhr, 60, 3600, QStringLiteral("60-60")},
        {QStringLiteral("5000"), xhr, 60, 3600, QStringLiteral("3600")},
        {QStringLiteral("700-400"), xhr, 60, 3600, xhr},
        {QStringLiteral("5000-4000"), xhr, 60, 3600, xhr}, // compared before clamping
        {QStringLiteral("700-700"), xhr, 60, 3600, QStringLiteral("700-700")},
        {QStringLiteral(" 0100-0200\n"), xhr, 60, 3600, QStringLiteral("100-200")},
        {QStringLiteral("1-2-3"), xhr, 60, 3600, xhr},
        {QStringLiteral("abc"), xhr, 60, 3600, xhr},
        {QStringLiteral("1 - 2"), xhr, 60, 3600, xhr},
        {QStringLiteral("-5"), xhr, 60, 3600, xhr},
        {QStringLiteral("100-"), xhr, 60, 3600, xhr},
        {QStringLiteral("1234567890"), xhr, 60, 3600, xhr}, // ten digits
        {QStringLiteral("123456789"), xhr, 60, 3600, QStringLiteral("3600")},
        {QStringLiteral(""), xhr, 60, 3600, xhr},
        {QString(), xhr, 60, 3600, xhr},
        {QStringLiteral("0-600"), xpi, 0, 500, QStringLiteral("0-500")},
        {QStringLiteral("garbage"), QStringLiteral("not-a-range"), 0, 500,
         QStringLiteral("not-a-range")}, // the default is never checked
        // Digits of another script match the pattern but do not read as a number.
        {QString::fromUtf8("\xd9\xa3"), xhr, 60, 3600, xhr},
        {QString::fromUtf8("100-\xd9\xa3"), xhr, 60, 3600, QStringLiteral("100")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XrayConfigBuilder::range(c.text, c.defaultText, c.min, c.max), c.expected)
            << c.text.toStdString();
    }
}

TEST(XrayConfigBuilder, UnreadableTuningParametersFallBackInTheText) {
    // Despite its name the variable holds the whole "extra" object; the xmux object lies one level
    // below it. The three link values are out of range, reversed and not a number.
    const QJsonObject xmux = streamSettings(buildObject(QStringLiteral(
        "vless://id@h?pbk=k&type=xhttp&xmc=9&xhr=700-400&xpi=x")))[u"xhttpSettings"][u"extra"]
                                 .toObject();
    EXPECT_EQ(xmux[u"scMinPostsIntervalMs"].toString(), QStringLiteral("20-60"));
    EXPECT_EQ(xmux[u"xmux"][u"maxConnections"].toInt(), 2);
    EXPECT_EQ(xmux[u"xmux"][u"hMaxReusableSecs"].toString(), QStringLiteral("300-600"));
}

TEST(XrayConfigBuilder, RoutingRulesListProxiedHostsOnceAndPrivateNetworksLast) {
    const QString link = QStringLiteral("vless://id@h?pbk=k");

    const QJsonArray bare = rules(buildObject(link, {}));
    ASSERT_EQ(bare.size(), 5); // no direct domain rule; the probe hosts are still proxied
    EXPECT_EQ(bare[3][u"domain"].toArray(), QJsonArray({QStringLiteral("full:probe.tovani.test"),
                                                        QStringLiteral("full:api.tovani.test")}));
    EXPECT_EQ(bare.last()[u"ip"].toArray().size(), 10);

    // Backend hosts come before the probe hosts, and a host in both lists keeps its first place:
    // api.tovani.test appears once, at the front. The address without a host adds no entry.
    const RoutingOptions withBackend{QStringLiteral("IO"),
                                     {},
                                     {QUrl(QStringLiteral("https://api.tovani.test")),
                                      QUrl(QStringLiteral("no-host")),
                                      QUrl(QStringLiteral("https://second.tovani.test"))}};
    const QJsonArray proxied = rules(buildObject(link, withBackend));
    ASSERT_EQ(proxied.size(), 5); // IO has no domain rule
    EXPECT_EQ(proxied[3][u"domain"].toArray(),
              QJsonArray({QStringLiteral("full:api.tovani.test"),
                          QStringLiteral("full:second.tovani.test"),
                          QStringLiteral("full:probe.tovani.test")}));
    EXPECT_EQ(proxied.last()[u"ip"].toArray().first().toString(), QStringLiteral("10.0.0.0/8"));

    const RoutingOptions splitOnly{
        QString(), {QStringLiteral("x.example"), QStringLiteral("x.example")}, {}};
    // The direct domain rule raises the count from five to six and sits at index 4, ahead of the
    // private networks. Unlike proxied hosts, a repeated split site is kept twice.
    const QJsonArray direct = rules(buildObject(link, splitOnly));
    ASSERT_EQ(direct.size(), 6);
    EXPECT_EQ(direct[4][u"domain"].toArray(),
              QJsonArray({QStringLiteral("domain:x.example"), QStringLiteral("domain:x.example")}));
}

} // namespace
} // namespace tovani::kit
