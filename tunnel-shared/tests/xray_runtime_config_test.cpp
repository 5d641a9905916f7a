#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tunnel-shared/xray_runtime_config.h"

using tovani::tunnel_shared::XrayRuntimeConfig;

namespace {

QJsonObject parse(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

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
        bool portsSet;
    };
    const QString untouchedText = R"({ "b":1,  "a":"x\/y", "inbounds":[] })";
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
        QJsonObject config{{"routing", QJsonObject{{"rules", rules}, {"domainStrategy", "x"}}},
                           {"other", 1}};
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
    const auto marked = XrayRuntimeConfig::markOutbounds(
        QStringLiteral(R"({"outbounds":[{"tag":"proxy","streamSettings":{"network":"tcp",)"
                       R"("sockopt":{"tcpFastOpen":true}}},{"tag":"direct"}],"log":{}})"),
        0x746e);
    ASSERT_TRUE(marked);
    EXPECT_EQ(parse(*marked),
              parse(compact(R"({"outbounds":[{"tag":"proxy","streamSettings":{"network":"tcp",)"
                            R"("sockopt":{"tcpFastOpen":true,"mark":29806}}},{"tag":"direct",)"
                            R"("streamSettings":{"sockopt":{"mark":29806}}}],"log":{}})")));
    for (const char* json : {"", "[]", R"({})", R"({"outbounds":{}})", R"({"outbounds":[1]})"}) {
        EXPECT_FALSE(XrayRuntimeConfig::markOutbounds(QString::fromUtf8(json), 1)) << json;
    }
}

TEST(XrayRuntimeConfig, TheHealthInboundAsksForALoginNewAtEveryStart) {
    const auto first = XrayRuntimeConfig::HealthLogin::fresh();
    const auto second = XrayRuntimeConfig::HealthLogin::fresh();
    EXPECT_EQ(first.user.size(), 32);
    EXPECT_EQ(first.password.size(), 32);
    EXPECT_NE(first.user, second.user);
    EXPECT_NE(first.password, second.password);
    EXPECT_NE(first.user, first.password);
    EXPECT_EQ(first.message(), QByteArray(1, '\x01') + char(32) + first.user.toLatin1() + char(32) +
                                   first.password.toLatin1());

    const auto guarded = XrayRuntimeConfig::requireHealthLogin(
        QStringLiteral(
            R"({"inbounds":[{"tag":"metrics_in","port":1,"settings":{"address":"127.0.0.1"}},)"
            R"({"protocol":"socks","tag":"health_in","port":2,"settings":{"udp":false}}]})"),
        first);
    ASSERT_TRUE(guarded);
    const auto expected =
        QStringLiteral(R"({"inbounds":[{"tag":"metrics_in","port":1,"settings":)"
                       R"({"address":"127.0.0.1"}},{"protocol":"socks","tag":"health_in","port":2,)"
                       R"("settings":{"udp":false,"auth":"password","accounts":)"
                       R"([{"user":"%1","pass":"%2"}]}}]})")
            .arg(first.user, first.password);
    EXPECT_EQ(parse(*guarded), parse(expected));

    for (const char* without : {R"({"inbounds":[{"tag":"metrics_in","port":1}]})",
                                R"({"inbounds":{"tag":"health_in"}})", "not json", "[]"}) {
        EXPECT_FALSE(XrayRuntimeConfig::requireHealthLogin(QString::fromUtf8(without), first))
            << without;
    }
}

TEST(XrayRuntimeConfig, OnlyTheShapesTheAppBuildsAreAccepted) {
    constexpr quint32 kOwnMark = 0x746e;
    const auto config = [](const char* inbound, const char* outbound) {
        return QStringLiteral(
                   R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"t"}},)"
                   R"({"protocol":"dokodemo-door","tag":"metrics_in","listen":"127.0.0.1",)"
                   R"("port":8087},{"protocol":"socks","tag":"health_in","listen":"127.0.0.1",)"
                   R"("port":10808,"settings":{"udp":false}}%1],)"
                   R"("outbounds":[{"protocol":"vless","tag":"proxy","streamSettings":)"
                   R"({"network":"tcp","security":"reality"}},{"protocol":"freedom","tag":)"
                   R"("direct"},{"protocol":"blackhole","tag":"block"}%2]})")
            .arg(QString::fromUtf8(inbound), QString::fromUtf8(outbound));
    };
    struct Case {
        const char* what;
        QString config;
        std::optional<quint32> ownMark;
        // nullptr: accepted.
        const char* reason;
    };
    const std::vector<Case> cases{
        {"the builder's shape", config("", ""), kOwnMark, nullptr},
        {"the builder's shape, already carrying the own mark",
         config("", R"(,{"protocol":"freedom","streamSettings":{"sockopt":{"mark":29806}}})"),
         kOwnMark, nullptr},
        {"a transparent-proxy socket",
         config("", R"(,{"protocol":"freedom","streamSettings":{"sockopt":{"tproxy":"tproxy"}}})"),
         kOwnMark, "transparent-proxy"},
        {"a transparent-proxy inbound",
         config(R"(,{"protocol":"dokodemo-door","listen":"127.0.0.1","port":5,)"
                R"("settings":{"network":"tcp","followRedirect":true}})",
                ""),
         kOwnMark, "transparent-proxy"},
        {"another mark",
         config("", R"(,{"protocol":"freedom","streamSettings":{"sockopt":{"mark":255}}})"),
         kOwnMark, "socket mark"},
        {"a mark where none is set",
         config("", R"(,{"protocol":"freedom","streamSettings":)"
                    R"({"sockopt":{"mark":29806}}})"),
         std::nullopt, "socket mark"},
        {"an interface bind",
         config("", R"(,{"protocol":"freedom","streamSettings":{"sockopt":{"interface":"eth0"}}})"),
         kOwnMark, "interface"},
        {"raw socket options",
         config("", R"(,{"protocol":"freedom","streamSettings":{"sockopt":{"customSockopt":[]}}})"),
         kOwnMark, "customSockopt"},
        {"socket options on an inbound",
         config(R"(,{"protocol":"socks","listen":"127.0.0.1","streamSettings":)"
                R"({"sockopt":{"tproxy":"redirect"}}})",
                ""),
         kOwnMark, "transparent-proxy"},
        {"a proxy open to the network",
         config(R"(,{"protocol":"socks","listen":"0.0.0.0","port":1080})", ""), kOwnMark,
         "beyond loopback"},
        {"an inbound without an address", config(R"(,{"protocol":"socks","port":1080})", ""),
         kOwnMark, "beyond loopback"},
        {"another kind of inbound",
         config(R"(,{"protocol":"http","listen":"127.0.0.1","port":8080})", ""), kOwnMark,
         "\"http\""},
        {"another kind of outbound", config("", R"(,{"protocol":"dns","tag":"dns-out"})"), kOwnMark,
         "\"dns\""},
        {"outbounds that are not a list", QStringLiteral(R"({"outbounds":{"protocol":"vless"}})"),
         kOwnMark, "not a list"},
        {"not JSON", QStringLiteral("{"), kOwnMark, "not a JSON object"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto reason = XrayRuntimeConfig::unacceptedShape(entry.config, entry.ownMark);
        if (!entry.reason) {
            EXPECT_FALSE(reason) << reason->toStdString();
        } else {
            ASSERT_TRUE(reason);
            EXPECT_TRUE(reason->contains(QString::fromUtf8(entry.reason))) << reason->toStdString();
        }
    }
}
