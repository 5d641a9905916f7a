/*
 * Checks the edits applied to a built Xray configuration text, and the check on the shape of such
 * a text. patch() sets the local metrics and health ports and strips geo entries from the rules,
 * markOutbounds() adds a socket mark, and requireHealthLogin() puts a login on the health inbound.
 * An edit that cannot be made shows as an unchanged text, false or an empty optional, depending on
 * the function. The fixture at the end takes golden configurations, applies small JSON edits by
 * path and passes each result to unacceptedShape(), which answers with a reason for refusal or
 * with nothing.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tunnel-shared/xray_runtime_config.h"

using tovani::tunnel_shared::XrayRuntimeConfig;

namespace {

// Gives an empty object for text that is no JSON object, so one side of a comparison should be
// known to hold real content.
QJsonObject parse(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// QJsonObject keeps its keys sorted, so parsing and writing again gives one fixed text for the
// same content, whatever the spacing and key order of the literal. That allows a byte-for-byte
// comparison with patched output.
QString compact(const char* json) {
    return QString::fromUtf8(
        QJsonDocument::fromJson(QByteArray(json)).toJson(QJsonDocument::Compact));
}

// Inbounds as the configuration builder writes them, with a geo rule.
const char* kConfig = R"({"log":{"loglevel":"warning"},
"inbounds":[{"tag":"socks_in","port":10808},{"tag":"metrics_in","port":8087},
            {"tag":"health_in","port":8088},{"port":1}],
"routing":{"rules":[{"outboundTag":"direct","domain":["geosite:cn","full:example.com"]},
                    {"outboundTag":"direct","ip":["geoip:private"]}]}})";

} // namespace

// The order matters as well as the content, as QStringList compares element by element, and the
// stripping tests below expect the ranges in this same order.
TEST(XrayRuntimeConfig, PrivateNetworksAreTheTenFixedRanges) {
    const QStringList expected{
        "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16",     "127.0.0.0/8", "169.254.0.0/16",
        "100.64.0.0/10", "224.0.0.0/4",   "255.255.255.255/32", "fc00::/7",    "fe80::/10"};
    EXPECT_EQ(XrayRuntimeConfig::privateNetworks(), expected);
}

TEST(XrayRuntimeConfig, PatchTable) {
    struct Case {
        const char* name;
        QString input;
        std::optional<int> metrics;
        std::optional<int> health;
        bool strip;
        // Expected JSON (compared as parsed objects); nullptr: the input text unchanged.
        const char* expected;
        // Tells whether a port was written; a run that just strips rules changes the text and
        // still gives false.
        bool portsSet;
    };
    // The odd spacing, b ahead of a and the escaped slash would all be lost by parsing and writing
    // again, so an equal result shows that the text was handed back as it came.
    const QString untouchedText = R"({ "b":1,  "a":"x\/y", "inbounds":[] })";
    // The text, its root and the inbounds list have to be well formed before a port is set. A
    // single non-object in the list blocks the change, even for the matching metrics_in entry
    // ahead of it. In the case with ports 1 and 2, metrics_in goes from 8087 to 1 and health_in
    // from 8088 to 2, while socks_in and the untagged inbound keep theirs.
    const std::vector<Case> cases{
        {"nothing asked returns the text as it is", untouchedText, {}, {}, false, nullptr, false},
        {"nothing asked of a text that is not JSON", "not json", {}, {}, false, nullptr, false},
        {"not JSON", "{\"inbounds\":", 1, 2, true, nullptr, false},
        {"a JSON array", R"([{"tag":"metrics_in","port":1}])", 1, 2, true, nullptr, false},
        {"no inbound with a matching tag", R"({"inbounds":[{"tag":"socks_in","port":1}]})", 5, 6,
         false, nullptr, false},
        {"inbounds holding a non-object",
         R"({"inbounds":[{"tag":"metrics_in","port":1},2]})",
         5,
         {},
         false,
         nullptr,
         false},
        {"inbounds not a list",
         R"({"inbounds":{"tag":"metrics_in","port":1}})",
         5,
         {},
         false,
         nullptr,
         false},
        {"a tag that is not text", R"({"inbounds":[{"tag":7,"port":1}]})", 5, 6, false, nullptr,
         false},
        {"only the health port",
         kConfig,
         {},
         19090,
         false,
         R"({"log":{"loglevel":"warning"},
"inbounds":[{"tag":"socks_in","port":10808},{"tag":"metrics_in","port":8087},
            {"tag":"health_in","port":19090},{"port":1}],
"routing":{"rules":[{"outboundTag":"direct","domain":["geosite:cn","full:example.com"]},
                    {"outboundTag":"direct","ip":["geoip:private"]}]}})",
         true},
        {"only stripping",
         kConfig,
         {},
         {},
         true,
         R"({"log":{"loglevel":"warning"},
"inbounds":[{"tag":"socks_in","port":10808},{"tag":"metrics_in","port":8087},
            {"tag":"health_in","port":8088},{"port":1}],
"routing":{"rules":[{"outboundTag":"direct","domain":["full:example.com"]},
                    {"outboundTag":"direct","ip":["10.0.0.0/8","172.16.0.0/12",
                     "192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10",
                     "224.0.0.0/4","255.255.255.255/32","fc00::/7","fe80::/10"]}]}})",
         false},
        {"stripping with nothing to strip",
         R"({"routing":{"rules":[{"ip":["1.2.3.4/32"]}]}})",
         {},
         {},
         true,
         nullptr,
         false},
        {"both ports and stripping", kConfig, 1, 2, true,
         R"({"log":{"loglevel":"warning"},
"inbounds":[{"tag":"socks_in","port":10808},{"tag":"metrics_in","port":1},
            {"tag":"health_in","port":2},{"port":1}],
"routing":{"rules":[{"outboundTag":"direct","domain":["full:example.com"]},
                    {"outboundTag":"direct","ip":["10.0.0.0/8","172.16.0.0/12",
                     "192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10",
                     "224.0.0.0/4","255.255.255.255/32","fc00::/7","fe80::/10"]}]}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto patched = XrayRuntimeConfig::patch(c.input, c.metrics, c.health, c.strip);
        EXPECT_EQ(patched.portsSet, c.portsSet);
        if (!c.expected) {
            EXPECT_EQ(patched.text, c.input);
            continue;
        }
        EXPECT_EQ(parse(patched.text), parse(compact(c.expected)));
        // A fresh compact serialisation.
        EXPECT_EQ(patched.text, compact(c.expected));
    }
}

TEST(XrayRuntimeConfig, StripGeoAssetsTable) {
    struct Case {
        const char* name;
        const char* rules;
        // nullptr: nothing changed.
        const char* expected;
    };
    const std::vector<Case> cases{
        {"geoip:private in any case becomes the ten ranges", R"([{"ip":["GeoIP:Private"]}])",
         R"([{"ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8",
             "169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32",
             "fc00::/7","fe80::/10"]}])"},
        {"a range already listed is not repeated", R"([{"ip":["10.0.0.0/8","geoip:private"]}])",
         R"([{"ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8",
             "169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32",
             "fc00::/7","fe80::/10"]}])"},
        {"a rule left without domains is dropped",
         R"([{"outboundTag":"a","domain":["geosite:cn","GEOSITE:ru"]},{"outboundTag":"b"}])",
         R"([{"outboundTag":"b"}])"},
        {"a rule emptied in one key is dropped even when the other key keeps entries",
         R"([{"domain":["ext:site.dat:x"],"ip":["1.1.1.1/32","geoip:us"]},{"ip":["2.2.2.2/32"]}])",
         R"([{"ip":["2.2.2.2/32"]}])"},
        {"an empty list stays", R"([{"domain":[]}])", nullptr},
        {"remaining entries keep their case",
         R"([{"domain":["Full:Example.COM","ext-domain:x","ext-ip:y","geoip:cn"]}])",
         R"([{"domain":["Full:Example.COM"]}])"},
        {"a list holding a non-text is left alone", R"([{"domain":["geosite:cn",1]}])", nullptr},
        {"rules holding a non-object are left alone", R"([{"domain":["geosite:cn"]},"x"])",
         nullptr},
        {"entries merely containing a prefix stay", R"([{"domain":["full:geosite:cn.example"]}])",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rules = QJsonDocument::fromJson(QByteArray(c.rules)).array();
        // domainStrategy beside the rules and other at the top are there to show that stripping
        // writes the routing object back with its other keys kept.
        QJsonObject config{{"routing", QJsonObject{{"rules", rules}, {"domainStrategy", "x"}}},
                           {"other", 1}};
        // stripGeoAssets() edits its argument in place, so the starting value is copied first,
        // both for the unchanged cases and as the base of the expected result.
        const QJsonObject before = config;
        const bool changed = XrayRuntimeConfig::stripGeoAssets(config);
        EXPECT_EQ(changed, c.expected != nullptr);
        if (!c.expected) {
            EXPECT_EQ(config, before);
            continue;
        }
        QJsonObject expected = before;
        expected["routing"] =
            QJsonObject{{"rules", QJsonDocument::fromJson(QByteArray(c.expected)).array()},
                        {"domainStrategy", "x"}};
        EXPECT_EQ(config, expected);
    }
}

TEST(XrayRuntimeConfig, StripGeoAssetsNeedsRoutingRules) {
    // In turn: no routing, routing as a list, no rules, and rules as one object instead of a list.
    // The last does hold a geosite entry, but it is not searched.
    for (const char* json : {R"({})", R"({"routing":[]})", R"({"routing":{}})",
                             R"({"routing":{"rules":{"domain":["geosite:cn"]}}})"}) {
        SCOPED_TRACE(json);
        QJsonObject config = QJsonDocument::fromJson(QByteArray(json)).object();
        const QJsonObject before = config;
        EXPECT_FALSE(XrayRuntimeConfig::stripGeoAssets(config));
        EXPECT_EQ(config, before);
    }
}

TEST(XrayRuntimeConfig, ContainsGeoReferencesTable) {
    // This check takes the raw text and counts a lower-case prefix at the very start of a JSON
    // string. It is narrower than stripGeoAssets(), which strips an upper-case GEOSITE entry that
    // is not reported here.
    const std::vector<std::pair<QString, bool>> cases{
        {R"({"domain":["geosite:cn"]})", true},       {R"({"ip":["geoip:private"]})", true},
        {R"({"domain":["full:geosite:cn"]})", false}, {R"({"domain":["GEOSITE:cn"]})", false},
        {R"({"note":"see geoip: docs"})", false},     {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(XrayRuntimeConfig::containsGeoReferences(text), expected) << text.toStdString();
    }
}

TEST(XrayRuntimeConfig, MarkOutboundsMarksEveryOutboundAndKeepsItsSocketOptions) {
    // 0x746e is 29806 in decimal, the number in the expected JSON. The proxy outbound has a
    // sockopt that gains the mark beside tcpFastOpen; the direct one has no streamSettings, so
    // both levels are made for it.
    const auto marked = XrayRuntimeConfig::markOutbounds(
        QStringLiteral(R"({"outbounds":[{"tag":"proxy","streamSettings":{"network":"tcp",)"
                       R"("sockopt":{"tcpFastOpen":true}}},{"tag":"direct"}],"log":{}})"),
        0x746e);
    ASSERT_TRUE(marked);
    EXPECT_EQ(parse(*marked),
              parse(compact(R"({"outbounds":[{"tag":"proxy","streamSettings":{"network":"tcp",)"
                            R"("sockopt":{"tcpFastOpen":true,"mark":29806}}},{"tag":"direct",)"
                            R"("streamSettings":{"sockopt":{"mark":29806}}}],"log":{}})")));
    // One outbound that is no object is enough to refuse, as are a missing list and a text that
    // does not parse: the caller gets no text at all rather than one with unmarked outbounds.
    for (const char* json : {"", "[]", R"({})", R"({"outbounds":{}})", R"({"outbounds":[1]})"}) {
        EXPECT_FALSE(XrayRuntimeConfig::markOutbounds(QString::fromUtf8(json), 1)) << json;
    }
}

TEST(XrayRuntimeConfig, TheHealthInboundAsksForALoginNewAtEveryStart) {
    // Two calls must differ in both parts, which rules out a fixed or cached login, and within one
    // login the name and the password differ too.
    const auto first = XrayRuntimeConfig::HealthLogin::fresh();
    const auto second = XrayRuntimeConfig::HealthLogin::fresh();
    EXPECT_EQ(first.user.size(), 32);
    EXPECT_EQ(first.password.size(), 32);
    EXPECT_NE(first.user, second.user);
    EXPECT_NE(first.password, second.password);
    EXPECT_NE(first.user, first.password);
    // This is the SOCKS5 username and password request: the byte 1 for the version, then each text
    // behind its length. char(32) is that length as a raw byte, not a blank, which makes 1 + 1 +
    // 32 + 1 + 32 = 67 bytes.
    EXPECT_EQ(first.message(), QByteArray(1, '\x01') + char(32) + first.user.toLatin1() + char(32) +
                                   first.password.toLatin1());

    // The metrics inbound has settings of its own, to show that the inbound is picked by its tag
    // and not by having settings. The health inbound keeps udp and gains auth and accounts.
    const auto guarded = XrayRuntimeConfig::requireHealthLogin(
        QStringLiteral(
            R"({"inbounds":[{"tag":"metrics_in","port":1,"settings":{"address":"127.0.0.1"}},)"
            R"({"protocol":"socks","tag":"health_in","port":2,"settings":{"udp":false}}]})"),
        first);
    ASSERT_TRUE(guarded);
    // The two-argument arg() fills %1 and %2 in one pass, so inserted text is not searched for
    // further markers.
    const auto expected =
        QStringLiteral(R"({"inbounds":[{"tag":"metrics_in","port":1,"settings":)"
                       R"({"address":"127.0.0.1"}},{"protocol":"socks","tag":"health_in","port":2,)"
                       R"("settings":{"udp":false,"auth":"password","accounts":)"
                       R"([{"user":"%1","pass":"%2"}]}}]})")
            .arg(first.user, first.password);
    EXPECT_EQ(parse(*guarded), parse(expected));

    // Without a health_in entry in an inbounds list the result is empty, so a configuration cannot
    // pass on as guarded when no login was put in.
    for (const char* without : {R"({"inbounds":[{"tag":"metrics_in","port":1}]})",
                                R"({"inbounds":{"tag":"health_in"}})", "not json", "[]"}) {
        EXPECT_FALSE(XrayRuntimeConfig::requireHealthLogin(QString::fromUtf8(without), first))
            << without;
    }
}

// Crafted configurations, each the builder's own (a golden file) with some
// edits, through the check the privileged engine's configurations pass.
class XrayRuntimeConfigShape : public ::testing::Test {
protected:
    // The decimal form of the 0x746e in the markOutbounds test. Edits below repeat it as a literal
    // and must change with it.
    static constexpr quint32 kOwnMark = 29806;

    struct Edit {
        // Steps through objects and arrays, "/" between them; an array index
        // one past the end appends.
        const char* path;
        // The JSON value to put there; nullptr removes it.
        const char* value;
    };

    // Filled by position, so the last two members can be left to their defaults. A case that needs
    // its own ownMark has to name its golden file too, even the default one.
    struct Case {
        const char* what;
        // Applied in order, each to the result of the one before, so an index counts the entries
        // as earlier edits left them.
        std::vector<Edit> edits;
        // Contained in the reason; nullptr: accepted.
        const char* reason;
        const char* golden = "reality_tcp.json";
        // Empty stands for a run that sets no mark; a mark in the configuration is then refused,
        // even this one.
        std::optional<quint32> ownMark = kOwnMark;
    };

    static QJsonValue golden(const char* name) {
        QFile file(QStringLiteral(TOVANI_SOURCE_DIR "/kit/tests/golden/") + QLatin1String(name));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // fit a function with a result. If the file does not open, the test is marked failed and
        // goes on with an empty object.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Builds a changed copy from the inside out: each call takes one step off the path, gets the
    // new child by recursion and puts it into its own copy of the container. An undefined value
    // means removal and is passed up one level, where the parent drops the key or index. For
    // outbounds/1/protocol this goes through the root object, the outbounds array and the entry at
    // index 1, and the innermost call returns the value itself.
    static QJsonValue withValue(const QJsonValue& at, QStringList steps, const QJsonValue& value) {
        if (steps.isEmpty()) {
            return value;
        }
        const QString step = steps.takeFirst();
        if (at.isArray()) {
            QJsonArray array = at.toArray();
            // A step that is no number becomes 0 here, so a misspelt path would edit the first
            // element. The index may be at most the array's size, since replace() and removeAt()
            // need an existing position.
            const auto index = step.toInt();
            const auto inner = withValue(array.at(index), steps, value);
            // One past the end, at() gives an undefined value, which the recursion takes as an
            // empty start. This test comes first because such an index is no valid position for
            // replace(); it adds an entry, as inbounds/3 does to the three inbounds.
            if (index == array.size()) {
                array.append(inner);
            } else if (inner.isUndefined()) {
                array.removeAt(index);
            } else {
                array.replace(index, inner);
            }
            return array;
        }
        // A missing or non-object value turns into an empty object, so absent parents along the
        // path are created. The same holds for a removal: below a missing key it leaves an empty
        // object there.
        QJsonObject object = at.toObject();
        const auto inner = withValue(object.value(step), steps, value);
        if (inner.isUndefined()) {
            object.remove(step);
        } else {
            object.insert(step, inner);
        }
        return object;
    }

    static QString edited(const Case& c) {
        QJsonValue config = golden(c.golden);
        for (const auto& edit : c.edits) {
            // Stays undefined when the edit has no value, which withValue() reads as a removal. A
            // JSON null is a different thing and would be stored.
            QJsonValue value(QJsonValue::Undefined);
            if (edit.value) {
                // The brackets let a bare text or number through, as QJsonDocument::fromJson wants
                // an object or array at the top: 70000 becomes [70000], and the value is read back
                // from index 0.
                const auto wrapped = QJsonDocument::fromJson(QByteArray("[") + edit.value + "]");
                EXPECT_TRUE(wrapped.isArray()) << edit.value;
                value = wrapped.array().at(0);
            }
            // The path is read as UTF-8, which the key with a long s relies on. A key that itself
            // holds a slash cannot be named, as there is no escape for it.
            config = withValue(config, QString::fromUtf8(edit.path).split(u'/'), value);
        }
        return QString::fromUtf8(QJsonDocument(config.toObject()).toJson());
    }

    static void expectOutcomes(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto reason = XrayRuntimeConfig::unacceptedShape(edited(c), c.ownMark);
            if (!c.reason) {
                // The streamed text is evaluated just when the check fails, which is when reason
                // holds a value; on success it is not dereferenced.
                EXPECT_FALSE(reason) << reason->toStdString();
            } else if (!reason) {
                ADD_FAILURE() << "accepted";
            } else {
                // A part of the message is enough, so a case can pin the path alone or the path
                // with the words that follow it.
                EXPECT_TRUE(reason->contains(QString::fromUtf8(c.reason))) << reason->toStdString();
            }
        }
    }
};

TEST_F(XrayRuntimeConfigShape, TheBuildersShapesAndTheTunnelsOwnEditsAreAccepted) {
    // The login has the form the shape check wants, 32 hexadecimal digits for each part. The edit
    // puts this in place of the golden file's whole health inbound.
    const char* const health = R"({"protocol":"socks","tag":"health_in","listen":"127.0.0.1",
        "port":40001,"settings":{"udp":false,"auth":"password",
                                 "accounts":[{"user":"0123456789abcdef0123456789abcdef",
                                              "pass":"fedcba9876543210fedcba9876543210"}]}})";
    // The flow belongs to the user, while the transport it depends on sits in streamSettings, so
    // the case that changes the network to raw takes out the flow as well.
    const char* const flow = "outbounds/0/settings/vnext/0/users/0/flow";
    // Two routing rules are optional, the proxied hosts at index 3 and the direct sites at 4, so
    // cases leave out either or both. Where both go, 4 is removed ahead of 3: the other way round,
    // the private networks would have moved from 5 to 4 by then and been removed in place of the
    // direct sites. The range case sits on the limits, 0 for the post interval and 60-3600 for the
    // reuse time.
    expectOutcomes({
        {"reality over tcp", {}, nullptr},
        {"tls over xhttp", {}, nullptr, "tls_xhttp.json"},
        {"either without a mark where the run has none",
         {},
         nullptr,
         "tls_xhttp.json",
         std::nullopt},
        {"reality over raw, without a flow",
         {{"outbounds/0/streamSettings/network", R"("raw")"}, {flow, nullptr}},
         nullptr},
        {"reality over tcp with the link's empty flow", {{flow, nullptr}}, nullptr},
        {"reality over xhttp without a server name or host",
         {{"outbounds/0/streamSettings/security", R"("reality")"},
          {"outbounds/0/streamSettings/tlsSettings", nullptr},
          {"outbounds/0/streamSettings/realitySettings",
           R"({"serverName":"","fingerprint":"","publicKey":"k","shortId":"","spiderX":""})"},
          {"outbounds/0/streamSettings/xhttpSettings/host", nullptr}},
         nullptr,
         "tls_xhttp.json"},
        {"the link's single numbers and the range defaults at their bounds",
         {{"outbounds/0/streamSettings/xhttpSettings/extra/scMinPostsIntervalMs", R"("0")"},
          {"outbounds/0/streamSettings/xhttpSettings/extra/xmux/hMaxReusableSecs", R"("60-3600")"}},
         nullptr,
         "tls_xhttp.json"},
        {"local ports, the health login and the mark",
         {{"inbounds/1/port", "40000"},
          {"inbounds/2", health},
          {"outbounds/0/streamSettings/sockopt", R"({"mark":29806})"},
          {"outbounds/1/streamSettings", R"({"sockopt":{"mark":29806}})"},
          {"outbounds/2/streamSettings", R"({"sockopt":{"mark":29806}})"}},
         nullptr},
        {"no split sites, no local country", {{"routing/rules/4", nullptr}}, nullptr},
        {"the local country alone", {{"routing/rules/4/domain", R"(["domain:uk"])"}}, nullptr},
        {"split sites without a local country",
         {{"routing/rules/4/domain", R"(["domain:example.org","domain:192.0.2.1"])"}},
         nullptr},
        {"no proxied hosts", {{"routing/rules/3", nullptr}}, nullptr},
        {"only the fixed rules",
         {{"routing/rules/4", nullptr}, {"routing/rules/3", nullptr}},
         nullptr},
    });
}

// The expected reasons pin what was refused, so a case does not pass just because some other part
// was turned down. Spelling counts too: Go's JSON decoder, which Xray relies on, matches field
// names without regard to case, so FollowRedirect or SockOpt would still take effect there.
TEST_F(XrayRuntimeConfigShape, WhatTheBuilderNeverWritesIsRefusedByItsPath) {
    // This inbound has the expected kind, device name, MTU and gateway, so the refusals come from
    // its place and from the number of inbounds, not from its content.
    const char* const tun = R"({"protocol":"tun","tag":"tun-in",
        "settings":{"name":"tovani-tun","mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]},
        "sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":false}})";
    // Taken out in the unknown-transport case so that the network is what gets refused, set on the
    // xhttp file, where no flow belongs, and emptied on the tcp one.
    const char* const flow = "outbounds/0/settings/vnext/0/users/0/flow";
    // The cases on this path probe the number format as well as the limit: 501 lies above the
    // greatest value, 60-20 runs downwards, and 020 and 20 with a line break are refused although
    // each reads as the number 20.
    const char* const postInterval =
        "outbounds/0/streamSettings/xhttpSettings/extra/scMinPostsIntervalMs";
    // Well formed, so that what is refused is accounts standing without auth set to password; the
    // accepted test uses the same login with it.
    const char* const logins = R"([{"user":"0123456789abcdef0123456789abcdef",
                                     "pass":"fedcba9876543210fedcba9876543210"}])";
    // Both entries have the right form, 32 hexadecimal digits for each part, which leaves their
    // number as the reason for refusal.
    const char* const twoLogins = R"([{"user":"0123456789abcdef0123456789abcdef",
                                       "pass":"fedcba9876543210fedcba9876543210"},
                                      {"user":"00000000000000000000000000000000",
                                       "pass":"00000000000000000000000000000000"}])";
    // Xray takes the first rule that matches, so the order of the rules is checked along with
    // their content. A reason can therefore name another spot than the edit: removing rule 2, the
    // IPv6 block, moves the proxied hosts to index 2, where their domain key is unexpected, and an
    // unknown outboundTag on rule 3 is likewise reported through that rule's domain. An index one
    // past the end appends, so inbounds/3 makes four inbounds, routing/rules/6 a seventh rule and
    // ip/10 an eleventh network.
    expectOutcomes({
        // Transparent proxying, socket options and marks.
        {"a transparent-proxy socket",
         {{"outbounds/1/streamSettings", R"({"sockopt":{"mark":29806,"tproxy":"tproxy"}})"}},
         R"("outbounds[1].streamSettings.sockopt.tproxy" is not a setting the app writes)"},
        {"a transparent-proxy inbound",
         {{"inbounds/1/settings/followRedirect", "true"}},
         R"("inbounds[1].settings.followRedirect")"},
        {"redirection spelled otherwise",
         {{"inbounds/1/settings/FollowRedirect", "true"}},
         R"("inbounds[1].settings.FollowRedirect")"},
        {"another mark",
         {{"outbounds/1/streamSettings", R"({"sockopt":{"mark":255}})"}},
         R"("outbounds[1].streamSettings.sockopt.mark" is not the tunnel's own socket mark)"},
        {"a mark where the run sets none",
         {{"outbounds/1/streamSettings", R"({"sockopt":{"mark":29806}})"}},
         R"("outbounds[1].streamSettings.sockopt.mark" is set)",
         "reality_tcp.json",
         std::nullopt},
        {"an interface bind",
         {{"outbounds/0/streamSettings/sockopt", R"({"mark":29806,"interface":"eth0"})"}},
         R"("outbounds[0].streamSettings.sockopt.interface")"},
        {"raw socket options",
         {{"outbounds/2/streamSettings", R"({"sockopt":{"mark":29806,"customSockopt":[]}})"}},
         R"("outbounds[2].streamSettings.sockopt.customSockopt")"},
        {"socket options on an inbound",
         {{"inbounds/2/streamSettings", R"({"sockopt":{"tproxy":"redirect"}})"}},
         R"("inbounds[2].streamSettings")"},
        {"socket options spelled otherwise",
         {{"outbounds/0/streamSettings/SockOpt", R"({"mark":29806})"}},
         R"("outbounds[0].streamSettings.SockOpt" is spelled otherwise than the app's "sockopt")"},
        {"socket options with a long s, which the engine reads as an s",
         {{"outbounds/0/streamSettings/\u017fockopt", R"({"mark":29806})"}},
         "spelled otherwise than the app's \"sockopt\""},
        {"a key twice, in two cases",
         {{"inbounds/2/Listen", R"("0.0.0.0")"}},
         R"("inbounds[2].Listen" and "inbounds[2].listen" are one setting to the engine)"},
        // Inbounds.
        {"a proxy open to the network",
         {{"inbounds/2/listen", R"("0.0.0.0")"}},
         R"("inbounds[2].listen" is not "127.0.0.1")"},
        {"an inbound without an address",
         {{"inbounds/1/listen", nullptr}},
         R"("inbounds[1].listen" is missing)"},
        {"another kind of inbound",
         {{"inbounds/2/protocol", R"("http")"}},
         R"("inbounds[2].protocol" is not "socks")"},
        {"a second tun inbound",
         {{"inbounds/3", tun}},
         R"("inbounds" holds 4 entries, where the app writes 3)"},
        {"a tun inbound in the place of another",
         {{"inbounds/1", tun}},
         R"("inbounds[1].protocol" is not "dokodemo-door")"},
        {"an unauthenticated loopback proxy routed to the direct outbound",
         {{"inbounds/3", R"({"protocol":"socks","tag":"open","listen":"127.0.0.1","port":1080,)"
                         R"("settings":{"auth":"noauth","udp":true}})"},
          {"routing/rules/0", R"({"type":"field","inboundTag":["open"],"outboundTag":"direct"})"}},
         R"("inbounds" holds 4 entries)"},
        {"the health inbound without its login kind",
         {{"inbounds/2/settings/auth", R"("noauth")"}},
         R"("inbounds[2].settings.auth" is not "password")"},
        {"the health inbound with a login of another's choosing",
         {{"inbounds/2/settings/auth", R"("password")"},
          {"inbounds/2/settings/accounts", R"([{"user":"u","pass":"p"}])"}},
         R"("inbounds[2].settings.accounts[0].pass" is not 32 hexadecimal digits)"},
        {"the health inbound with a second login",
         {{"inbounds/2/settings/auth", R"("password")"},
          {"inbounds/2/settings/accounts", twoLogins}},
         R"("inbounds[2].settings.accounts" holds 2 entries, where the app writes 1)"},
        {"the health inbound's login without the kind that asks for it",
         {{"inbounds/2/settings/accounts", logins}},
         R"("inbounds[2].settings.accounts" is not a setting the app writes)"},
        {"the health inbound asking for a login it is not given",
         {{"inbounds/2/settings/auth", R"("password")"}},
         R"("inbounds[2].settings.accounts" is missing)"},
        {"the health inbound carrying UDP",
         {{"inbounds/2/settings/udp", "true"}},
         R"("inbounds[2].settings.udp" is not false)"},
        {"a port beyond the range",
         {{"inbounds/2/port", "70000"}},
         R"("inbounds[2].port" is not a whole number from 1 to 65535)"},
        {"a port range",
         {{"inbounds/1/port", R"("1000-2000")"}},
         R"("inbounds[1].port" is not a whole number)"},
        {"the tun gateway at the router's address",
         {{"inbounds/0/settings/gateway/0", R"("192.168.1.1")"}},
         R"("inbounds[0].settings.gateway[0]" is not "172.19.0.1")"},
        {"another tun device",
         {{"inbounds/0/settings/name", R"("eth0")"}},
         R"("inbounds[0].settings.name" is not "tovani-tun")"},
        {"another tun MTU",
         {{"inbounds/0/settings/mtu", "65535"}},
         R"("inbounds[0].settings.mtu" is not 1280)"},
        {"a kind in capitals",
         {{"inbounds/0/protocol", R"("TUN")"}},
         R"("inbounds[0].protocol" is not "tun")"},
        // Outbounds.
        {"another kind of outbound",
         {{"outbounds/1/protocol", R"("dns")"}},
         R"("outbounds[1].protocol" is not "freedom")"},
        {"the direct outbound first, so that it takes what no rule names",
         {{"outbounds/0", R"({"protocol":"freedom","tag":"direct"})"}},
         R"("outbounds[0].protocol" is not "vless")"},
        {"outbounds that are not a list",
         {{"outbounds", R"({"protocol":"vless"})"}},
         R"("outbounds" is not a list)"},
        {"the direct outbound redirected",
         {{"outbounds/1/settings", R"({"redirect":"1.2.3.4:5"})"}},
         R"("outbounds[1].settings")"},
        {"a second server",
         {{"outbounds/0/settings/vnext/1", R"({"address":"a","port":1,)"
                                           R"("users":[{"id":"x",)"
                                           R"("encryption":"none"}]})"}},
         R"("outbounds[0].settings.vnext" holds 2 entries, where the app writes 1)"},
        {"a transport the builder never pairs with tls",
         {{"outbounds/0/streamSettings/network", R"("tcp")"}},
         R"("outbounds[0].streamSettings.network" is not "xhttp")",
         "tls_xhttp.json"},
        {"a transport the builder never writes",
         {{"outbounds/0/streamSettings/network", R"("domainsocket")"}, {flow, nullptr}},
         R"("outbounds[0].streamSettings.network" is not one of "tcp", "raw", "ws")"},
        {"a security the builder never writes",
         {{"outbounds/0/streamSettings/security", R"("none")"}},
         R"("outbounds[0].streamSettings" is none of the app's stream settings)"},
        {"certificates not checked",
         {{"outbounds/0/streamSettings/tlsSettings/allowInsecure", "true"}},
         R"("outbounds[0].streamSettings.tlsSettings.allowInsecure" is not false)",
         "tls_xhttp.json"},
        {"a flow on a transport other than tcp",
         {{flow, R"("xtls-rprx-vision")"}},
         R"("outbounds[0].settings.vnext[0].users[0].flow" is not a setting the app writes)",
         "tls_xhttp.json"},
        {"an empty flow",
         {{flow, R"("")"}},
         R"("outbounds[0].settings.vnext[0].users[0].flow" is not a text that is not empty)"},
        {"no user id",
         {{"outbounds/0/settings/vnext/0/users/0/id", R"("")"}},
         R"("outbounds[0].settings.vnext[0].users[0].id" is not a text that is not empty)"},
        {"reality without a public key",
         {{"outbounds/0/streamSettings/realitySettings/publicKey", R"("")"}},
         R"("outbounds[0].streamSettings.realitySettings.publicKey" is not a text that)"},
        {"tls without a server name",
         {{"outbounds/0/streamSettings/tlsSettings/serverName", R"("")"}},
         R"("outbounds[0].streamSettings.tlsSettings.serverName" is not a text that)",
         "tls_xhttp.json"},
        {"an empty xhttp host",
         {{"outbounds/0/streamSettings/xhttpSettings/host", R"("")"}},
         R"("outbounds[0].streamSettings.xhttpSettings.host" is not a text that)",
         "tls_xhttp.json"},
        {"connections reused for less than the least time",
         {{"outbounds/0/streamSettings/xhttpSettings/extra/xmux/hMaxReusableSecs", R"("1-600")"}},
         R"(xmux.hMaxReusableSecs" is not a number or an ascending range of numbers from 60 to )",
         "tls_xhttp.json"},
        {"posts more spaced than the most time",
         {{postInterval, R"("501")"}},
         R"(extra.scMinPostsIntervalMs" is not a number or an ascending range)",
         "tls_xhttp.json"},
        {"a descending range",
         {{postInterval, R"("60-20")"}},
         R"(extra.scMinPostsIntervalMs" is not)",
         "tls_xhttp.json"},
        {"a number with a line break after it",
         {{postInterval, R"("20\n")"}},
         R"(extra.scMinPostsIntervalMs" is not)",
         "tls_xhttp.json"},
        {"a number written otherwise than the builder writes it",
         {{postInterval, R"("020")"}},
         R"(extra.scMinPostsIntervalMs" is not)",
         "tls_xhttp.json"},
        {"a second stream hidden in the xhttp extras",
         {{"outbounds/0/streamSettings/xhttpSettings/extra/downloadSettings",
           R"({"sockopt":{"interface":"eth0"}})"}},
         R"("outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings")",
         "tls_xhttp.json"},
        // Routing.
        {"a rule naming a tag the builder never writes",
         {{"routing/rules/3/outboundTag", R"("api")"}},
         R"("routing.rules[3].domain" is not a setting the app writes)"},
        {"a rule to a balancer",
         {{"routing/rules/3/balancerTag", R"("b")"}},
         R"("routing.rules[3].balancerTag")"},
        {"the health inbound routed direct",
         {{"routing/rules/1/outboundTag", R"("direct")"}},
         R"("routing.rules[1].outboundTag" is not "proxy")"},
        {"a rule of an inbound the builder never writes",
         {{"routing/rules/6", R"({"type":"field","inboundTag":["open"],"outboundTag":"direct"})"}},
         R"("routing.rules[6]" is past the entries the app writes)"},
        {"all traffic sent direct after the app's rules",
         {{"routing/rules/6", R"({"type":"field","ip":["0.0.0.0/0"],"outboundTag":"direct"})"}},
         R"("routing.rules[6]" is past the entries the app writes)"},
        {"all traffic sent direct in the place of the private networks",
         {{"routing/rules/5/ip", R"(["0.0.0.0/0"])"}},
         R"("routing.rules[5].ip" holds 1 entries, where the app writes 10)"},
        {"a public network added to the private ones",
         {{"routing/rules/5/ip/10", R"("8.8.8.0/24")"}},
         R"("routing.rules[5].ip" holds 11 entries, where the app writes 10)"},
        {"a private network swapped for a public one",
         {{"routing/rules/5/ip/0", R"("8.0.0.0/8")"}},
         R"("routing.rules[5].ip[0]" is not "10.0.0.0/8")"},
        {"the private networks missing",
         {{"routing/rules/5", nullptr}},
         R"("routing.rules" ends after 5 entries, where the app writes one more)"},
        {"IPv6 blocked only in part",
         {{"routing/rules/2/ip/0", R"("2001:db8::/32")"}},
         R"("routing.rules[2].ip[0]" is not "::/0")"},
        {"IPv6 not blocked",
         {{"routing/rules/2", nullptr}},
         R"("routing.rules[2].domain" is not a setting the app writes)"},
        {"the direct sites ahead of the proxied hosts",
         {{"routing/rules/3/outboundTag", R"("direct")"},
          {"routing/rules/3/domain", R"(["domain:example.org"])"},
          {"routing/rules/4/outboundTag", R"("proxy")"},
          {"routing/rules/4/domain", R"(["full:api.tovani.test"])"}},
         R"("routing.rules[4].domain" is not a setting the app writes)"},
        {"a direct rule ahead of the health inbound's",
         {{"routing/rules/1", R"({"type":"field","outboundTag":"direct",)"
                              R"("domain":["domain:example.org"]})"}},
         R"("routing.rules[1].domain" is not a setting the app writes)"},
        {"a domain list read from a file",
         {{"routing/rules/4/domain/0", R"("ext:../../../etc/passwd:x")"}},
         R"("routing.rules[4].domain[0]" is not a "domain:" country or site)"},
        {"a whole generic top-level domain sent direct",
         {{"routing/rules/4/domain/0", R"("domain:com")"}},
         R"("routing.rules[4].domain[0]" is not a "domain:" country or site)"},
        {"a second country's domain sent direct",
         {{"routing/rules/4/domain/1", R"("domain:de")"}},
         R"("routing.rules[4].domain[1]" is not a "domain:" site)"},
        {"a site that matches by keyword",
         {{"routing/rules/4/domain/1", R"("keyword:example")"}},
         R"("routing.rules[4].domain[1]" is not a "domain:" site)"},
        {"a site by regular expression",
         {{"routing/rules/4/domain/2", R"("regexp:.*")"}},
         R"("routing.rules[4].domain[2]" is not a "domain:" site)"},
        {"a site with a line break after it",
         {{"routing/rules/4/domain/1", R"("domain:example.org\n")"}},
         R"("routing.rules[4].domain[1]" is not a "domain:" site)"},
        {"the country's domain with a line break after it",
         {{"routing/rules/4/domain/0", R"("domain:uk\n")"}},
         R"("routing.rules[4].domain[0]" is not a "domain:" country or site)"},
        {"a site the settings never keep",
         {{"routing/rules/4/domain/2", R"("domain:.")"}},
         R"("routing.rules[4].domain[2]" is not a "domain:" site)"},
        {"a proxied entry that is no host",
         {{"routing/rules/3/domain/0", R"("full:")"}},
         R"("routing.rules[3].domain[0]" is not a "full:" host)"},
        {"a network that is none",
         {{"routing/rules/5/ip/0", R"("geoip:private")"}},
         R"("routing.rules[5].ip[0]" is not "10.0.0.0/8")"},
        {"a rule without entries",
         {{"routing/rules/5/ip", "[]"}},
         R"("routing.rules[5].ip" holds 0 entries, where the app writes 10)"},
        {"rules that are not a list",
         {{"routing/rules", "{}"}},
         R"("routing.rules" is not a list)"},
        // Other parts of the engine.
        {"an access log file",
         {{"log/access", R"("/home/user/.bashrc")"}},
         R"("log.access" is not a setting the app writes)"},
        {"an error log file", {{"log/error", R"("/tmp/x")"}}, R"("log.error")"},
        {"the engine's API",
         {{"api", R"({"tag":"api","services":["HandlerService"]})"}},
         R"("api" is not a setting the app writes)"},
        {"metrics open to the network",
         {{"metrics/listen", R"("0.0.0.0:8080")"}},
         R"("metrics.listen" is not a setting the app writes)"},
        {"metrics on a loopback port outside the tunnel's guard",
         {{"metrics/listen", R"("127.0.0.1:11111")"}},
         R"("metrics.listen" is not a setting the app writes)"},
        {"the engine's debug log",
         {{"log/loglevel", R"("debug")"}},
         R"("log.loglevel" is not "warning")"},
        {"no log level", {{"log/loglevel", nullptr}}, R"("log.loglevel" is missing)"},
        {"reverse proxying",
         {{"reverse", R"({"bridges":[{"tag":"b","domain":"x"}]})"}},
         R"("reverse")"},
        {"an observatory",
         {{"observatory", R"({"subjectSelector":["proxy"]})"}},
         R"("observatory")"},
        {"a fake DNS pool", {{"fakedns", R"([{"ipPool":"198.18.0.0/15"}])"}}, R"("fakedns")"},
        {"another resolver",
         {{"dns/servers/3", R"("tcp+local://9.9.9.9")"}},
         R"("dns.servers" holds 4 entries, where the app writes 3)"},
        {"policy levels", {{"policy/levels", R"({"0":{"handshake":1}})"}}, R"("policy.levels")"},
        {"a missing part", {{"routing", nullptr}}, R"("routing" is missing)"},
    });
}

TEST_F(XrayRuntimeConfigShape, TextThatIsNoObjectIsRefused) {
    // null and the quoted text are valid JSON but no object, [] is an array, and { and the empty
    // text do not parse; all five get the same answer.
    for (const char* text : {"{", "[]", "", "null", "\"text\""}) {
        SCOPED_TRACE(text);
        const auto reason = XrayRuntimeConfig::unacceptedShape(QString::fromUtf8(text), kOwnMark);
        ASSERT_TRUE(reason);
        // The whole message is compared here, not a part of it: it names no path, as there is no
        // object to point into.
        EXPECT_EQ(*reason, QStringLiteral("it is not a JSON object"));
    }
}
