/*
 * Turns a link and the routing choices into one JSON text for Xray. build() parses the link,
 * gathers its settings with defaults filled in, lets check() refuse unusable combinations, and
 * only then assembles the document from the constant parts, the proxy outbound and the routing
 * rules. Rules, inbounds and outbounds are tied together by their tags, so a tag renamed in one
 * place has to be renamed wherever it is used. The order of fields and rules is part of the
 * result: it fixes the bytes of the text, and for the rules also which one applies.
 */
#include "kit/route/xray_config_builder.h"

#include "kit/text/decimal_integer.h"
#include "kit/api/answers/home_country.h"
#include "kit/api/probe_urls.h"
#include "kit/route/vless_link.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <QChar>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace tovani::kit::XrayConfigBuilder {

namespace {

// Public resolvers reached by address, so resolving them needs no DNS.
constexpr const char* firstResolverDoH = "https://1.1.1.1/dns-query";
constexpr const char* secondResolverDoH = "https://8.8.8.8/dns-query";
constexpr const char* firstResolverAddress = "1.1.1.1";

constexpr int defaultMaxConnections = 2;
constexpr int reuseSecondsMin = 60;
constexpr int reuseSecondsMax = 3600;
constexpr int postIntervalMin = 0;
constexpr int postIntervalMax = 500;
// A generous size for the text without the split-tunnelling sites, and for each site's
// prefix, quotes and comma, so the writer never reallocates.
constexpr std::size_t expectedTextSize = 8192;
// The prefix "domain:" takes 7 bytes, two quotes and a comma 3 more, which leaves 2 to spare.
constexpr std::size_t expectedSiteOverhead = 12;

// The link's settings after aliases and defaults are resolved. Most are the link's own text,
// unchecked; the last three have passed through maxConnections() or range() and are bounded.
struct LinkParameters {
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
    int connections = defaultMaxConnections;
    QString reuseSeconds;
    QString postInterval;
};

// The value of the first of `names` present in the query, even when it is empty.
QString parameter(const QMap<QString, QString>& query, std::initializer_list<QString> names,
                  const QString& fallback = QString()) {
    // The order of `names` is their precedence. With "sni=&serverName=a" the result is empty: the
    // empty first name hides the second, and `fallback` is not used either.
    for (const QString& name : names) {
        const auto found = query.constFind(name);
        if (found != query.cend())
            return *found;
    }
    return fallback;
}

LinkParameters readParameters(const VlessLink& link) {
    const QMap<QString, QString>& query = link.query();
    LinkParameters p;
    p.flow = parameter(query, {QStringLiteral("flow")}, QStringLiteral("xtls-rprx-vision"));
    p.security = link.security();
    p.serverName = parameter(query, {QStringLiteral("sni"), QStringLiteral("serverName")});
    p.fingerprint = parameter(query, {QStringLiteral("fp"), QStringLiteral("fingerprint")},
                              QStringLiteral("chrome"));
    p.publicKey = parameter(
        query, {QStringLiteral("pbk"), QStringLiteral("publicKey"), QStringLiteral("password")});
    p.shortId = parameter(query, {QStringLiteral("sid"), QStringLiteral("shortId")});
    p.spiderX = parameter(query, {QStringLiteral("spx"), QStringLiteral("spiderX")});
    p.transport = link.network();
    p.xhttpPath = parameter(query, {QStringLiteral("path")}, QStringLiteral("/"));
    p.xhttpMode = parameter(query, {QStringLiteral("mode")}, QStringLiteral("auto"));
    // Falls back to the server name, so p.serverName must already have been read.
    p.xhttpHost = parameter(query, {QStringLiteral("host")}, p.serverName);
    p.connections = maxConnections(parameter(query, {QStringLiteral("xmc")}));
    // range() returns its default text as it stands, without clamping, so "300-600" must itself
    // lie within the limits passed here. The same holds for "20-60" below.
    p.reuseSeconds = range(parameter(query, {QStringLiteral("xhr")}), QStringLiteral("300-600"),
                           reuseSecondsMin, reuseSecondsMax);
    p.postInterval = range(parameter(query, {QStringLiteral("xpi")}), QStringLiteral("20-60"),
                           postIntervalMin, postIntervalMax);
    return p;
}

// The order of the tests decides which error is reported: a link with neither host nor known
// security gives incompleteConfig. Once this returns, the security is either "reality" or "tls",
// which streamSettings() relies on.
void check(const VlessLink& link, const LinkParameters& p) {
    using Kind = XrayConfigError::Kind;
    if (link.uuid().isEmpty() || link.host().isEmpty())
        throw XrayConfigError(Kind::incompleteConfig);
    if (p.security == u"reality") {
        if (p.publicKey.isEmpty())
            throw XrayConfigError(Kind::incompleteReality);
    } else if (p.security == u"tls") {
        // A TLS link that names no transport ends here too, because network() then answers "tcp".
        if (p.transport != u"xhttp")
            throw XrayConfigError(Kind::tlsRequiresXhttp);
        if (p.serverName.isEmpty())
            throw XrayConfigError(Kind::incompleteTls);
    } else {
        throw XrayConfigError(Kind::unsupportedSecurity);
    }
}

// Builders that move their parts in (an initializer list would copy them).
JSONMember field(const char* key, JSONValue value) {
    return {key, std::move(value)};
}

// The comma fold runs from left to right, so the pairs keep the order of the arguments, and
// reserve() limits the vector to one allocation.
template <typename... Members> JSONValue::Object object(Members... members) {
    JSONValue::Object result;
    result.reserve(sizeof...(members));
    (result.push_back(std::move(members)), ...);
    return result;
}

// Each argument is converted to a JSONValue on its own, so texts, numbers and objects can be mixed
// in one call.
template <typename... Values> JSONValue::Array array(Values... values) {
    JSONValue::Array result;
    result.reserve(sizeof...(values));
    (result.emplace_back(std::move(values)), ...);
    return result;
}

template <typename... Members> JSONValue::Object rule(Members... members) {
    return object(field("type", "field"), std::move(members)...);
}

// The parts that are the same for every link and every routing choice, built once and shared
// by every document.
struct ConstantParts {
    JSONValue log;
    JSONValue dns;
    JSONValue stats;
    JSONValue policy;
    JSONValue metrics;
    JSONValue inbounds;
    JSONValue directOutbound;
    JSONValue blockOutbound;
    // Connects the local metrics inbound to the tag that the `metrics` part declares.
    JSONValue metricsRule;
    // Keeps everything from the local socks inbound in the tunnel. It stands ahead of the direct
    // rules, so none of them can claim that traffic.
    JSONValue healthRule;
    // "::/0" covers every IPv6 address. The DNS part asks for IPv4 only, so names resolved by it
    // do not lead here.
    JSONValue ipv6Rule;
};

const ConstantParts& constantParts() {
    // The initialisers are matched to the fields by position, and all fields have the same type: a
    // swapped pair would compile and put one part under another's name. The first call builds the
    // parts, and the language guarantees that this happens once even with concurrent callers.
    static const ConstantParts parts{
        object(field("loglevel", "warning")),
        object(field("servers", array(firstResolverDoH, secondResolverDoH, firstResolverAddress)),
               field("queryStrategy", "UseIPv4")),
        JSONValue::Object(),
        object(field("system", object(field("statsOutboundUplink", true),
                                      field("statsOutboundDownlink", true)))),
        object(field("tag", "metrics_out")),
        array(object(field("protocol", "tun"), field("tag", "tun-in"),
                     field("settings", object(field("name", "tovani-tun"), field("mtu", 1280),
                                              field("gateway", array("172.19.0.1")),
                                              field("dns", array(firstResolverAddress)))),
                     field("sniffing", object(field("enabled", true),
                                              field("destOverride", array("http", "tls")),
                                              field("routeOnly", false)))),
              object(field("protocol", "dokodemo-door"), field("tag", "metrics_in"),
                     field("listen", "127.0.0.1"), field("port", 8087),
                     field("settings", object(field("address", "127.0.0.1")))),
              object(field("protocol", "socks"), field("tag", "health_in"),
                     field("listen", "127.0.0.1"), field("port", 10808),
                     field("settings", object(field("udp", false))))),
        object(field("protocol", "freedom"), field("tag", "direct")),
        object(field("protocol", "blackhole"), field("tag", "block")),
        rule(field("inboundTag", array("metrics_in")), field("outboundTag", "metrics_out")),
        rule(field("inboundTag", array("health_in")), field("outboundTag", "proxy")),
        rule(field("outboundTag", "block"), field("ip", array("::/0"))),
    };
    return parts;
}

// Must run after check(): any security other than "reality" is written as TLS here.
JSONValue::Object streamSettings(const LinkParameters& p) {
    JSONValue::Object stream = object(field("network", p.transport), field("security", p.security));
    if (p.security == u"reality") {
        stream.push_back(
            field("realitySettings",
                  object(field("serverName", p.serverName), field("fingerprint", p.fingerprint),
                         field("publicKey", p.publicKey), field("shortId", p.shortId),
                         field("spiderX", p.spiderX))));
    } else {
        stream.push_back(
            field("tlsSettings",
                  object(field("serverName", p.serverName), field("fingerprint", p.fingerprint),
                         field("allowInsecure", false), field("alpn", array("h2")))));
    }
    if (p.transport == u"xhttp") {
        JSONValue::Object xhttp = object(field("path", p.xhttpPath), field("mode", p.xhttpMode));
        // The host is empty when the link gives an empty "host", or gives none and has no server
        // name either. The field is then left out instead of being written empty.
        if (!p.xhttpHost.isEmpty())
            xhttp.push_back(field("host", p.xhttpHost));
        xhttp.push_back(
            field("extra", object(field("xPaddingBytes", "100-1000"),
                                  field("scMinPostsIntervalMs", p.postInterval),
                                  field("xmux", object(field("maxConnections", p.connections),
                                                       field("cMaxReuseTimes", 0),
                                                       field("hMaxRequestTimes", "600-900"),
                                                       field("hMaxReusableSecs", p.reuseSeconds),
                                                       field("hKeepAlivePeriod", 0))))));
        stream.push_back(field("xhttpSettings", std::move(xhttp)));
    }
    return stream;
}

JSONValue::Object proxyOutbound(const VlessLink& link, const LinkParameters& p) {
    JSONValue::Object user = object(field("id", link.uuid()));
    // readParameters() fills in a default flow for every transport, so this test is what keeps it
    // out of xhttp links. Over tcp, an explicit empty "flow=" in the link switches it off.
    if (p.transport == u"tcp" && !p.flow.isEmpty())
        user.push_back(field("flow", p.flow));
    user.push_back(field("encryption", "none"));
    JSONValue::Object server = object(field("address", link.host()), field("port", link.port()),
                                      field("users", array(std::move(user))));
    return object(field("protocol", "vless"), field("tag", "proxy"),
                  field("settings", object(field("vnext", array(std::move(server))))),
                  field("streamSettings", streamSettings(p)));
}

// Decimal digits of any script, as a regular expression's \d matches them.
qsizetype digitRun(const QList<uint>& scalars, qsizetype from) {
    // `from` may equal the size, as for the missing second group of "300-"; the result is then 0.
    qsizetype end = from;
    while (end < scalars.size() && QChar::isDigit(static_cast<char32_t>(scalars[end])))
        ++end;
    return end - from;
}

// Only ASCII digits read as a number; 1 to 9 of them always fit.
std::optional<int> readGroup(const QList<uint>& scalars, qsizetype from, qsizetype length) {
    int value = 0;
    for (qsizetype i = from; i < from + length; ++i) {
        if (scalars[i] < '0' || scalars[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<int>(scalars[i] - '0');
    }
    return value;
}

// Nine digits reach at most 999999999, below the largest 32-bit int, 2147483647; ten digits could
// exceed it. range() tests the lengths before it calls readGroup(), which has no overflow check of
// its own.
constexpr qsizetype maxGroupLength = 9;

} // namespace

QString build(const QString& link, const RoutingOptions& routing, const FixedRoutes& fixed) {
    const std::optional<VlessLink> parsed = VlessLink::parse(link);
    if (!parsed || parsed->scheme() != u"vless")
        throw XrayConfigError(XrayConfigError::Kind::unsupportedConfig);
    const LinkParameters p = readParameters(*parsed);
    check(*parsed, p);

    const ConstantParts& constant = constantParts();
    // The proxy outbound has to stay first in its list, because Xray sends traffic that no rule
    // matches to the first outbound.
    const JSONValue document =
        object(field("log", constant.log), field("dns", constant.dns),
               field("stats", constant.stats), field("policy", constant.policy),
               field("metrics", constant.metrics), field("inbounds", constant.inbounds),
               field("outbounds", array(proxyOutbound(*parsed, p), constant.directOutbound,
                                        constant.blockOutbound)),
               field("routing", object(field("domainStrategy", "IPIfNonMatch"),
                                       field("rules", routingRules(routing, fixed)))));

    // Ten sites of 11 characters give 8192 + 10 * (11 + 12) = 8422. The estimate affects speed
    // only: a text that outgrows it is still written in full.
    std::size_t size = expectedTextSize;
    for (const QString& site : routing.splitDomains)
        size += static_cast<std::size_t>(site.size()) + expectedSiteOverhead;
    std::string text;
    text.reserve(size);
    document.write(text);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString build(const QString& link, const RoutingOptions& routing) {
    return build(link, routing,
                 {ProbeURLs::bulkURLs(), tunnel_shared::XrayRuntimeConfig::privateNetworks()});
}

int maxConnections(const QString& text) {
    // Spaces and tabs only: a line break makes the number unreadable.
    qsizetype first = 0;
    qsizetype last = text.size();
    const auto isBlank = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    // The bound on `last` stops the scan in a text of blanks only; both ends then meet and an
    // empty view is read.
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    const std::optional<qint64> count =
        readDecimalInteger(QStringView(text).sliced(first, last - first));
    // A number out of range gives the default and is not clamped as in range(): "5" yields 2, not
    // 3.
    if (!count || *count < 1 || *count > 3)
        return defaultMaxConnections;
    return static_cast<int>(*count);
}

QString range(const QString& text, const QString& defaultText, int min, int max) {
    // Working on whole code points makes a digit outside the basic plane count as one element, so
    // lengths and indexes agree with what digitRun() classifies.
    const QList<uint> scalars = text.trimmed().toUcs4();
    const qsizetype lowLength = digitRun(scalars, 0);
    if (lowLength < 1 || lowLength > maxGroupLength)
        return defaultText;
    std::optional<qsizetype> highLength;
    // This test also guarantees that scalars[lowLength] exists and that highStart is at most the
    // size. For "20-60" the low length is 2, highStart 3 and the high length 2; 3 + 2 equals the
    // size 5, so nothing trails and the text is accepted.
    if (lowLength < scalars.size()) {
        const qsizetype highStart = lowLength + 1;
        highLength = digitRun(scalars, highStart);
        if (scalars[lowLength] != '-' || *highLength < 1 || *highLength > maxGroupLength ||
            highStart + *highLength != scalars.size())
            return defaultText;
    }
    const std::optional<int> low = readGroup(scalars, 0, lowLength);
    // Digits of other scripts pass digitRun() but not readGroup(), so a first group written in
    // them ends here.
    if (!low)
        return defaultText;
    const auto clamp = [min, max](int value) {
        return QString::number(std::clamp(value, min, max));
    };
    const std::optional<int> high =
        highLength ? readGroup(scalars, lowLength + 1, *highLength) : std::nullopt;
    if (!high)
        return clamp(*low);
    // Compared before clamping: with limits 60 and 3600, "5000-4000" gives the default although
    // both ends would clamp to 3600.
    if (*high < *low)
        return defaultText;
    // With limits 60 and 3600, "10-90" becomes "60-90" and "4000-5000" becomes "3600-3600".
    // Clamping keeps the order of the two, so the result never descends.
    return clamp(*low) + u'-' + clamp(*high);
}

// Xray applies the first rule that matches, so the order built here is the order of precedence:
// constant rules, tunnelled hosts, direct domains, private networks.
JSONValue::Array routingRules(const RoutingOptions& routing, const FixedRoutes& fixed) {
    const ConstantParts& constant = constantParts();
    JSONValue::Array rules = array(constant.metricsRule, constant.healthRule, constant.ipv6Rule);

    QStringList proxiedHosts;
    for (const QList<QUrl>* urls : {&routing.apiBases, &fixed.probeURLs}) {
        for (const QUrl& url : *urls) {
            // Lower-casing before the lookup makes hosts that differ only in case count as one. A
            // URL without a host is skipped, so no bare "full:" entry is written.
            const QString host = url.host().toLower();
            if (!host.isEmpty() && !proxiedHosts.contains(host))
                proxiedHosts.append(host);
        }
    }
    if (!proxiedHosts.isEmpty()) {
        // Placed before the direct domains, so that a backend host below a split-tunnelling site
        // or the national domain still goes through the tunnel. "full:" matches that exact host
        // only, whereas "domain:" further down covers subdomains too.
        rules.emplace_back(rule(field("outboundTag", "proxy"),
                                field("domain", JSONValue::texts(proxiedHosts, "full:"))));
    }

    QStringList directDomains;
    directDomains.reserve(routing.splitDomains.size() + 1);
    // The national domain, if there is one, precedes the sites. Both get the "domain:" prefix
    // below, so the entries must be bare names.
    if (const std::optional<QString> domain = HomeCountry::topLevelDomain(routing.localCountry))
        directDomains.append(*domain);
    directDomains.append(routing.splitDomains);
    if (!directDomains.isEmpty()) {
        rules.emplace_back(rule(field("outboundTag", "direct"),
                                field("domain", JSONValue::texts(directDomains, "domain:"))));
    }

    // With the "IPIfNonMatch" strategy set in build(), a name that no rule matched is resolved and
    // tried again by address, so this rule also catches names that lead into a private network.
    rules.emplace_back(
        rule(field("outboundTag", "direct"), field("ip", JSONValue::texts(fixed.privateNetworks))));
    return rules;
}

} // namespace tovani::kit::XrayConfigBuilder
