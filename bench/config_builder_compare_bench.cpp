// The Xray configuration builder against builders of the same document with
// QJsonDocument and with nlohmann-json, in one run. The nlohmann builder keeps
// the members in order and gives the very same text; QJsonDocument sorts the
// members, so its document is checked equal to ours once parsed.

#include "bench/config_inputs.h"
#include "kit/api/answers/home_country.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_builder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>

namespace {

using namespace tovani::kit;

using namespace tovani::bench;

// What the document takes from the link; both links of this benchmark give every value.
struct Parameters {
    QString uuid;
    QString host;
    int port = 0;
    QString flow;
    QString security;
    QString serverName;
    QString fingerprint;
    QString publicKey;
    QString shortId;
    QString spiderX;
    QString transport;
    QString xhttpPath;
    QString xhttpMode;
    QString xhttpHost;
    // Connections, reuseSeconds and postInterval are filled for both links but end up in the
    // document just for xhttp, inside its extra block.
    int connections = 0;
    QString reuseSeconds;
    QString postInterval;
};

// Turns a link into the flat set of values that both rival builders write out, filling in defaults
// for query keys the link lacks. The text must be a link that VlessLink::parse accepts, because
// the result is dereferenced at once. Each rival calls this inside its build, so parsing the link
// is part of the time measured for it.
Parameters parameters(const QString& text) {
    const VlessLink link = *VlessLink::parse(text);
    const auto& query = link.query();
    Parameters p;
    p.uuid = link.uuid();
    p.host = link.host();
    p.port = link.port();
    // Neither link carries a flow, so both get this default. It reaches the document for the tcp
    // link alone, since the builders test the transport before they write it.
    p.flow = query.value(QStringLiteral("flow"), QStringLiteral("xtls-rprx-vision"));
    p.security = link.security();
    p.serverName = query.value(QStringLiteral("sni"));
    p.fingerprint = query.value(QStringLiteral("fp"), QStringLiteral("chrome"));
    p.publicKey = query.value(QStringLiteral("pbk"));
    p.shortId = query.value(QStringLiteral("sid"));
    p.spiderX = query.value(QStringLiteral("spx"));
    p.transport = link.network();
    p.xhttpPath = query.value(QStringLiteral("path"), QStringLiteral("/"));
    p.xhttpMode = query.value(QStringLiteral("mode"), QStringLiteral("auto"));
    // Needs serverName, so it must come after the sni line. The xhttp link has no host parameter
    // and therefore sends its sni value as the host.
    p.xhttpHost = query.value(QStringLiteral("host"), p.serverName);
    // The number and range parsing is borrowed from XrayConfigBuilder, so the rivals compete on
    // building the document and not on reading these values. A change in those helpers goes into
    // both rival documents as well, so checkSameDocument does not test the helpers independently.
    p.connections = XrayConfigBuilder::maxConnections(query.value(QStringLiteral("xmc")));
    p.reuseSeconds = XrayConfigBuilder::range(query.value(QStringLiteral("xhr")),
                                              QStringLiteral("300-600"), 60, 3600);
    p.postInterval = XrayConfigBuilder::range(query.value(QStringLiteral("xpi")),
                                              QStringLiteral("20-60"), 0, 500);
    return p;
}

// Collects the hosts that must go through the tunnel, API bases first and probe URLs after them,
// in order of first appearance. With the benchmark inputs the API host comes from apiBases, the
// probe host is added next, and the second mention of the API host is dropped, which leaves two
// entries. The order counts, because JSON arrays are compared element by element.
QStringList proxiedHosts(const RoutingOptions& routing,
                         const XrayConfigBuilder::FixedRoutes& fixed) {
    QStringList hosts;
    // Pointers let one loop walk both lists without copying either of them.
    for (const QList<QUrl>* urls : {&routing.apiBases, &fixed.probeURLs}) {
        for (const QUrl& url : *urls) {
            const QString host = url.host().toLower();
            // A URL without a host is skipped, as it would otherwise yield a bare "full:" entry.
            // The linear search for duplicates suits the handful of URLs given here.
            if (!host.isEmpty() && !hosts.contains(host))
                hosts.append(host);
        }
    }
    return hosts;
}

// QJsonDocument ------------------------------------------------------------------------------

QJsonArray qtStrings(const QStringList& texts, const QString& prefix = QString()) {
    // Keeps the order of the input and puts the prefix before each text; an empty list gives an
    // empty array, so callers that want no rule at all test for that first.
    QJsonArray array;
    for (const QString& text : texts)
        array.append(prefix + text);
    return array;
}

// Builds the document as a tree of QJsonObject values. The order in which members are inserted has
// no effect here, since QJsonObject sorts its keys, but the order inside arrays is kept and has to
// match the other builders.
QJsonObject qtDocument(const QString& link, const RoutingOptions& routing,
                       const XrayConfigBuilder::FixedRoutes& fixed) {
    const Parameters p = parameters(link);
    QJsonObject stream{{"network", p.transport}, {"security", p.security}};
    if (p.security == u"reality") {
        stream.insert("realitySettings", QJsonObject{{"serverName", p.serverName},
                                                     {"fingerprint", p.fingerprint},
                                                     {"publicKey", p.publicKey},
                                                     {"shortId", p.shortId},
                                                     {"spiderX", p.spiderX}});
    } else {
        // Taken for any security value other than reality, not just for tls.
        stream.insert("tlsSettings", QJsonObject{{"serverName", p.serverName},
                                                 {"fingerprint", p.fingerprint},
                                                 {"allowInsecure", false},
                                                 {"alpn", QJsonArray{"h2"}}});
    }
    if (p.transport == u"xhttp") {
        QJsonObject xhttp{{"path", p.xhttpPath}, {"mode", p.xhttpMode}};
        // Empty when the link gives neither host nor sni; the member is then left out instead of
        // being written as an empty string.
        if (!p.xhttpHost.isEmpty())
            xhttp.insert("host", p.xhttpHost);
        xhttp.insert("extra", QJsonObject{{"xPaddingBytes", "100-1000"},
                                          {"scMinPostsIntervalMs", p.postInterval},
                                          {"xmux", QJsonObject{{"maxConnections", p.connections},
                                                               {"cMaxReuseTimes", 0},
                                                               {"hMaxRequestTimes", "600-900"},
                                                               {"hMaxReusableSecs", p.reuseSeconds},
                                                               {"hKeepAlivePeriod", 0}}}});
        stream.insert("xhttpSettings", xhttp);
    }
    QJsonObject user{{"id", p.uuid}};
    // The xhttp link also holds the default flow in p.flow, so it is the transport test that keeps
    // the flow out of its user entry.
    if (p.transport == u"tcp" && !p.flow.isEmpty())
        user.insert("flow", p.flow);
    user.insert("encryption", "none");
    const QJsonObject proxy{
        {"protocol", "vless"},
        {"tag", "proxy"},
        {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{{"address", p.host},
                                                                  {"port", p.port},
                                                                  {"users", QJsonArray{user}}}}}}},
        {"streamSettings", stream}};

    // Xray applies the first rule that matches, so the order is part of the meaning. The two
    // inbound tags come first: metrics requests reach their own handler, and health checks take
    // the proxy even when their target would match a direct rule further down. The IPv6 block
    // stands before the domain rules.
    QJsonArray rules{
        QJsonObject{{"type", "field"},
                    {"inboundTag", QJsonArray{"metrics_in"}},
                    {"outboundTag", "metrics_out"}},
        QJsonObject{
            {"type", "field"}, {"inboundTag", QJsonArray{"health_in"}}, {"outboundTag", "proxy"}},
        QJsonObject{{"type", "field"}, {"outboundTag", "block"}, {"ip", QJsonArray{"::/0"}}}};
    const QStringList proxied = proxiedHosts(routing, fixed);
    // These hosts come ahead of the direct rule, so a backend stays on the proxy even if a split
    // domain covers it. No rule is added for an empty list.
    if (!proxied.isEmpty()) {
        rules.append(QJsonObject{{"type", "field"},
                                 {"outboundTag", "proxy"},
                                 {"domain", qtStrings(proxied, QStringLiteral("full:"))}});
    }
    // The home country's domain, if there is one, leads and the split sites follow. For 10000
    // sites the rule holds up to 10001 entries, which makes this list the bulk of the large
    // document. Here "domain:" also matches subdomains, while "full:" above matches the exact host
    // alone.
    QStringList direct;
    if (const auto domain = HomeCountry::topLevelDomain(routing.localCountry))
        direct.append(*domain);
    direct.append(routing.splitDomains);
    if (!direct.isEmpty()) {
        rules.append(QJsonObject{{"type", "field"},
                                 {"outboundTag", "direct"},
                                 {"domain", qtStrings(direct, QStringLiteral("domain:"))}});
    }
    // Under IPIfNonMatch, Xray resolves a name that no domain rule matched and tries the rules
    // again with its address, so this rule also catches names that resolve to a private network.
    rules.append(QJsonObject{
        {"type", "field"}, {"outboundTag", "direct"}, {"ip", qtStrings(fixed.privateNetworks)}});

    // Tags tie the parts together: the inbound and outbound tags here must be the ones the rules
    // name. The proxy has to stay first among the outbounds, because Xray sends traffic that
    // matches no rule to the first one.
    return QJsonObject{
        {"log", QJsonObject{{"loglevel", "warning"}}},
        {"dns", QJsonObject{{"servers", QJsonArray{"https://1.1.1.1/dns-query",
                                                   "https://8.8.8.8/dns-query", "1.1.1.1"}},
                            {"queryStrategy", "UseIPv4"}}},
        {"stats", QJsonObject{}},
        {"policy", QJsonObject{{"system", QJsonObject{{"statsOutboundUplink", true},
                                                      {"statsOutboundDownlink", true}}}}},
        {"metrics", QJsonObject{{"tag", "metrics_out"}}},
        {"inbounds",
         QJsonArray{
             QJsonObject{{"protocol", "tun"},
                         {"tag", "tun-in"},
                         {"settings", QJsonObject{{"name", "tovani-tun"},
                                                  {"mtu", 1280},
                                                  {"gateway", QJsonArray{"172.19.0.1"}},
                                                  {"dns", QJsonArray{"1.1.1.1"}}}},
                         {"sniffing", QJsonObject{{"enabled", true},
                                                  {"destOverride", QJsonArray{"http", "tls"}},
                                                  {"routeOnly", false}}}},
             QJsonObject{{"protocol", "dokodemo-door"},
                         {"tag", "metrics_in"},
                         {"listen", "127.0.0.1"},
                         {"port", 8087},
                         {"settings", QJsonObject{{"address", "127.0.0.1"}}}},
             QJsonObject{{"protocol", "socks"},
                         {"tag", "health_in"},
                         {"listen", "127.0.0.1"},
                         {"port", 10808},
                         {"settings", QJsonObject{{"udp", false}}}}}},
        {"outbounds", QJsonArray{proxy, QJsonObject{{"protocol", "freedom"}, {"tag", "direct"}},
                                 QJsonObject{{"protocol", "blackhole"}, {"tag", "block"}}}},
        {"routing", QJsonObject{{"domainStrategy", "IPIfNonMatch"}, {"rules", rules}}}};
}

// Serialises without whitespace and converts the UTF-8 bytes back to a QString, so that this
// builder returns the same type as the others. The conversion counts towards its time.
QString qtBuild(const QString& link, const RoutingOptions& routing,
                const XrayConfigBuilder::FixedRoutes& fixed) {
    return QString::fromUtf8(
        QJsonDocument(qtDocument(link, routing, fixed)).toJson(QJsonDocument::Compact));
}

// nlohmann-json, members in order -------------------------------------------------------------

using Ordered = nlohmann::ordered_json;

// The library stores UTF-8 std::string while Qt holds UTF-16, so each text is converted on the way
// in; that cost belongs to this builder's figure.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// Starting from array() matters for an empty list: it is written as [], where a default value
// would be written as null.
Ordered nlohmannStrings(const QStringList& texts, const std::string& prefix = {}) {
    Ordered array = Ordered::array();
    for (const QString& text : texts)
        array.push_back(prefix + utf8(text));
    return array;
}

// Members are written in the order they are inserted, so the statements below follow the order of
// XrayConfigBuilder's text. Moving one, even without changing any value, makes the exact
// comparison in checkSameDocument fail.
QString nlohmannBuild(const QString& link, const RoutingOptions& routing,
                      const XrayConfigBuilder::FixedRoutes& fixed) {
    const Parameters p = parameters(link);
    // The library reads a brace list as an object when each element is a pair that starts with a
    // string, and as an array otherwise. Real arrays are therefore spelled out with
    // Ordered::array, so that they don't depend on this guess.
    Ordered stream = {{"network", utf8(p.transport)}, {"security", utf8(p.security)}};
    if (p.security == u"reality") {
        stream["realitySettings"] = {{"serverName", utf8(p.serverName)},
                                     {"fingerprint", utf8(p.fingerprint)},
                                     {"publicKey", utf8(p.publicKey)},
                                     {"shortId", utf8(p.shortId)},
                                     {"spiderX", utf8(p.spiderX)}};
    } else {
        stream["tlsSettings"] = {{"serverName", utf8(p.serverName)},
                                 {"fingerprint", utf8(p.fingerprint)},
                                 {"allowInsecure", false},
                                 {"alpn", Ordered::array({"h2"})}};
    }
    if (p.transport == u"xhttp") {
        Ordered xhttp = {{"path", utf8(p.xhttpPath)}, {"mode", utf8(p.xhttpMode)}};
        // The optional host has to be added between mode and extra to land in its place in the
        // text.
        if (!p.xhttpHost.isEmpty())
            xhttp["host"] = utf8(p.xhttpHost);
        xhttp["extra"] = {{"xPaddingBytes", "100-1000"},
                          {"scMinPostsIntervalMs", utf8(p.postInterval)},
                          {"xmux",
                           {{"maxConnections", p.connections},
                            {"cMaxReuseTimes", 0},
                            {"hMaxRequestTimes", "600-900"},
                            {"hMaxReusableSecs", utf8(p.reuseSeconds)},
                            {"hKeepAlivePeriod", 0}}}};
        stream["xhttpSettings"] = std::move(xhttp);
    }
    Ordered user = {{"id", utf8(p.uuid)}};
    // Added between id and encryption for the same reason; the members come out as id, flow,
    // encryption.
    if (p.transport == u"tcp" && !p.flow.isEmpty())
        user["flow"] = utf8(p.flow);
    user["encryption"] = "none";
    Ordered server = {{"address", utf8(p.host)}, {"port", p.port}};
    // Moving passes the finished subtree on without a deep copy. User, server, stream, proxy and
    // rules are each moved once and must not be read afterwards.
    server["users"] = Ordered::array({std::move(user)});
    Ordered proxy = {{"protocol", "vless"}, {"tag", "proxy"}};
    proxy["settings"] = {{"vnext", Ordered::array({std::move(server)})}};
    proxy["streamSettings"] = std::move(stream);

    Ordered rules = Ordered::array();
    rules.push_back({{"type", "field"},
                     {"inboundTag", Ordered::array({"metrics_in"})},
                     {"outboundTag", "metrics_out"}});
    rules.push_back({{"type", "field"},
                     {"inboundTag", Ordered::array({"health_in"})},
                     {"outboundTag", "proxy"}});
    rules.push_back(
        {{"type", "field"}, {"outboundTag", "block"}, {"ip", Ordered::array({"::/0"})}});
    const QStringList proxied = proxiedHosts(routing, fixed);
    if (!proxied.isEmpty()) {
        rules.push_back({{"type", "field"},
                         {"outboundTag", "proxy"},
                         {"domain", nlohmannStrings(proxied, "full:")}});
    }
    QStringList direct;
    if (const auto domain = HomeCountry::topLevelDomain(routing.localCountry))
        direct.append(*domain);
    direct.append(routing.splitDomains);
    if (!direct.isEmpty()) {
        rules.push_back({{"type", "field"},
                         {"outboundTag", "direct"},
                         {"domain", nlohmannStrings(direct, "domain:")}});
    }
    rules.push_back({{"type", "field"},
                     {"outboundTag", "direct"},
                     {"ip", nlohmannStrings(fixed.privateNetworks)}});

    Ordered document = Ordered::object();
    document["log"] = {{"loglevel", "warning"}};
    document["dns"] = {{"servers", Ordered::array({"https://1.1.1.1/dns-query",
                                                   "https://8.8.8.8/dns-query", "1.1.1.1"})},
                       {"queryStrategy", "UseIPv4"}};
    // An explicit object is written as {}, where an untouched value would be written as null.
    document["stats"] = Ordered::object();
    document["policy"] = {
        {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    document["metrics"] = {{"tag", "metrics_out"}};
    document["inbounds"] = Ordered::array({{{"protocol", "tun"},
                                            {"tag", "tun-in"},
                                            {"settings",
                                             {{"name", "tovani-tun"},
                                              {"mtu", 1280},
                                              {"gateway", Ordered::array({"172.19.0.1"})},
                                              {"dns", Ordered::array({"1.1.1.1"})}}},
                                            {"sniffing",
                                             {{"enabled", true},
                                              {"destOverride", Ordered::array({"http", "tls"})},
                                              {"routeOnly", false}}}},
                                           {{"protocol", "dokodemo-door"},
                                            {"tag", "metrics_in"},
                                            {"listen", "127.0.0.1"},
                                            {"port", 8087},
                                            {"settings", {{"address", "127.0.0.1"}}}},
                                           {{"protocol", "socks"},
                                            {"tag", "health_in"},
                                            {"listen", "127.0.0.1"},
                                            {"port", 10808},
                                            {"settings", {{"udp", false}}}}});
    document["outbounds"] = Ordered::array({std::move(proxy),
                                            {{"protocol", "freedom"}, {"tag", "direct"}},
                                            {{"protocol", "blackhole"}, {"tag", "block"}}});
    document["routing"] = {{"domainStrategy", "IPIfNonMatch"}};
    // Added after domainStrategy so that it follows it in the text, and moved because with 10000
    // sites the rules are by far the largest part.
    document["routing"]["rules"] = std::move(rules);
    // Without an indent argument dump writes no whitespace, which the character-for-character
    // comparison depends on.
    const std::string text = document.dump();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The same document from all three, or the comparison means nothing.
void checkSameDocument(const QString& link, int domains) {
    const RoutingOptions routing = routingWithDomains(domains);
    const auto fixed = fixedRoutes();
    const QString ours = XrayConfigBuilder::build(link, routing, fixed);
    // Compared as text, so member order, spacing and escaping must all agree.
    const bool nlohmannSame = nlohmannBuild(link, routing, fixed) == ours;
    // Compared as parsed objects: member order is ignored, but array order and each value still
    // count. The tree from qtDocument is compared directly, so the serialising step in qtBuild is
    // not part of this check.
    const bool qtSame =
        QJsonDocument::fromJson(ours.toUtf8()).object() == qtDocument(link, routing, fixed);
    if (!nlohmannSame || !qtSame) {
        std::cerr << "the builders disagree (nlohmann " << nlohmannSame << ", QJsonDocument "
                  << qtSame << ")\n";
        // Ends the program before a benchmark has run, so no figures appear for documents that
        // differ. In the message 0 marks the builder that disagrees and 1 the one that matches.
        std::exit(1);
    }
}

// Runs one builder under the same conditions as the others. The routing and fixed routes are made
// before the loop, so creating up to 10000 site names is not timed. Each iteration covers the
// whole path from link text to finished QString, including freeing that string, and DoNotOptimize
// keeps the compiler from dropping the unused result.
template <typename Build>
void buildWith(benchmark::State& state, Build build, const QString& link) {
    const RoutingOptions routing = routingWithDomains(static_cast<int>(state.range(0)));
    const auto fixed = fixedRoutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(build(link, routing, fixed));
}

void ours(benchmark::State& state, const QString& link) {
    buildWith(
        state,
        [](const QString& l, const RoutingOptions& r, const XrayConfigBuilder::FixedRoutes& f) {
            return XrayConfigBuilder::build(l, r, f);
        },
        link);
}

void qjsondocument(benchmark::State& state, const QString& link) {
    buildWith(state, qtBuild, link);
}

// Shares its name with the library's namespace. Inside this unnamed namespace the plain name finds
// the function; at global scope it would be ambiguous, so the registration below has to stay in
// here.
void nlohmann(benchmark::State& state, const QString& link) {
    buildWith(state, nlohmannBuild, link);
}

// Registers four benchmarks per builder, two links times two site counts, with names such as
// ours/reality_tcp/0 and ours/tls_xhttp/10000. The Arg value arrives as state.range(0) in
// buildWith. The last line has no semicolon because the caller supplies it.
#define TOVANI_COMPARE(builder)                                                                    \
    BENCHMARK_CAPTURE(builder, reality_tcp, realityLink)                                           \
        ->Arg(0)                                                                                   \
        ->Arg(10000)                                                                               \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_CAPTURE(builder, tls_xhttp, xhttpLink)                                               \
        ->Arg(0)                                                                                   \
        ->Arg(10000)                                                                               \
        ->Unit(benchmark::kMicrosecond)

TOVANI_COMPARE(ours);
TOVANI_COMPARE(qjsondocument);
TOVANI_COMPARE(nlohmann);

} // namespace

int main(int argc, char** argv) {
    // Checks the same four combinations that TOVANI_COMPARE registers; a link or site count added
    // there needs adding here too, or its figures go unchecked. This comes before the flags are
    // read, so it runs even when the benchmarks are merely listed.
    for (const QString& link : {realityLink, xhttpLink}) {
        for (const int domains : {0, 10000})
            checkSameDocument(link, domains);
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left over is a mistyped or
    // unknown option and stops the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
