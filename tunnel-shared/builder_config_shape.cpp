/*
 * Builds, once per process, the tree of JsonShape nodes that a tunnel configuration is checked
 * against. Small predicates for hosts, sites, login parts and number ranges become text nodes.
 * makeShape() joins these with fixed values into inbounds, outbounds and routing rules, and
 * builderConfigShape() hands out the finished tree. Where a part has more than one legal form,
 * conditions on keys in the JSON tell the forms apart. The socket mark is compared with a number
 * supplied at check time, so the tree holds no per-run state.
 */
#include "tunnel-shared/builder_config_shape.h"

#include "tunnel-shared/xray_runtime_config.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace tovani::tunnel_shared {

namespace {

using Shape = JsonShape;
using Ptr = JsonShape::Ptr;

Shape::Member required(const char* key, Ptr shape) {
    return {QString::fromLatin1(key), std::move(shape), true};
}

// The key may be absent, but a value that is present must still fit: an xhttp "host" can be left
// out, yet an empty one is refused.
Shape::Member optional(const char* key, Ptr shape) {
    return {QString::fromLatin1(key), std::move(shape), false};
}

// Wraps the text as a JSON string first, because the Shape::exactly() calls that take a plain
// literal pass JSON source, as in exactly("{}").
Ptr exactText(const char* text) {
    return Shape::exactly(QJsonValue(QString::fromLatin1(text)));
}

bool isNonEmpty(const QString& text) {
    return !text.isEmpty();
}

// A proxied host: "full:" and the host.
bool isProxiedHost(const QString& text) {
    // "full:" is 5 characters long, so the size test refuses the bare prefix. The host after it is
    // not examined further.
    return text.startsWith(QLatin1String("full:")) && text.size() > 5;
}

// Patterns are anchored with \A and \z: "$" would also match before a final
// line break.

// A split-tunnelling site as the settings keep it: lower-case letters, digits,
// dots and hyphens, with a dot inside.
bool isSite(const QString& site) {
    static const QRegularExpression form(QRegularExpression::anchoredPattern(u"[a-z0-9.-]+"));
    // The pattern alone would let "localhost", ".com" and "example." through; the dot tests refuse
    // them, while "example.com" passes.
    return form.match(site).hasMatch() && site.contains(u'.') && !site.startsWith(u'.') &&
           !site.endsWith(u'.');
}

bool isDirectSite(const QString& text) {
    // 7 is the length of "domain:". The prefix test must come first, since sliced(7) needs at
    // least 7 characters. A bare "domain:" leaves an empty site, which the pattern's "+" refuses.
    return text.startsWith(QLatin1String("domain:")) && isSite(text.sliced(7));
}

// The local country's domain, two letters, leads the direct domains.
bool isDirectCountryOrSite(const QString& text) {
    static const QRegularExpression country(
        QRegularExpression::anchoredPattern(u"domain:[a-z]{2}"));
    // A country such as "domain:de" has no dot after the prefix, so isDirectSite() alone would
    // refuse it.
    return country.match(text).hasMatch() || isDirectSite(text);
}

// A part of XrayRuntimeConfig::HealthLogin::fresh().
bool isLoginPart(const QString& text) {
    // Lower-case digits only: the same login part written with "A" to "F" does not match.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(u"[0-9a-f]{32}"));
    return form.match(text).hasMatch();
}

// A number, or an ascending range of two, each from `min` to `max`, written as
// the builder writes them.
Ptr range(int min, int max) {
    // The limits are captured by value because the shape keeps this predicate long after range()
    // has returned.
    const auto accepts = [min, max](const QString& text) {
        // At most nine digits means at most 999999999, which fits an int, so the toInt() calls
        // below cannot overflow. Leading zeros are refused: "0" and "60" match, "060" does not.
        // The pattern does not depend on the limits, so one static object serves every range.
        static const QRegularExpression form(
            QRegularExpression::anchoredPattern(u"(0|[1-9][0-9]{0,8})(?:-(0|[1-9][0-9]{0,8}))?"));
        const auto match = form.match(text);
        if (!match.hasMatch()) {
            return false;
        }
        const int low = match.captured(1).toInt();
        // A single number counts as a range of one. With limits 0 and 500, "30" gives low = high =
        // 30 and passes, "100-600" fails on the upper limit, and "50-30" fails because low exceeds
        // high.
        const int high = match.hasCaptured(2) ? match.captured(2).toInt() : low;
        return min <= low && low <= high && high <= max;
    };
    return Shape::text(accepts, QStringLiteral("a number or an ascending range of numbers "
                                               "from %1 to %2")
                                    .arg(min)
                                    .arg(max));
}

// Works from the leaves up, so each node exists before the object that contains it. Nodes such as
// socketOptions and xhttp are shared by several parents; changing one changes the check everywhere
// it is used.
Ptr makeShape() {
    const auto text = Shape::anyText();
    const auto nonEmpty = Shape::text(isNonEmpty, QStringLiteral("a text that is not empty"));
    const auto port = Shape::integer(1, 65535);
    const auto loopback = exactText("127.0.0.1");
    // Used in conditions, where it names a key without giving a value to compare. It is what
    // separates a part that has the key from one that lacks it.
    const QJsonValue any(QJsonValue::Undefined);
    // The tunnel's own edit of every outbound.
    const auto socketOptions = Shape::object(
        {required("mark", Shape::contextNumber(QStringLiteral("the tunnel's own socket mark")))});

    const auto tunInbound = Shape::exactly(
        R"({"protocol":"tun","tag":"tun-in",
            "settings":{"name":"tovani-tun","mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]},
            "sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":false}})");
    const auto metricsInbound = Shape::object({
        required("protocol", exactText("dokodemo-door")),
        required("tag", exactText("metrics_in")),
        required("listen", loopback),
        required("port", port),
        required("settings", Shape::exactly(R"({"address":"127.0.0.1"})")),
    });
    // The login the tunnel gives the health inbound at every start.
    const auto loginPart = Shape::text(isLoginPart, QStringLiteral("32 hexadecimal digits"));
    // Two forms are legal: the settings without a login, and the settings once a login has been
    // added. The presence of "auth" tells them apart, and the login form must then carry exactly
    // one account with both parts.
    const auto healthSettings = Shape::anyOf(
        QStringLiteral("the health inbound's settings"),
        {
            {{{QStringLiteral("auth"), any}},
             Shape::object({
                 required("udp", Shape::exactly(QJsonValue(false))),
                 required("auth", exactText("password")),
                 required("accounts", Shape::listOf(Shape::object({required("user", loginPart),
                                                                   required("pass", loginPart)}),
                                                    1, 1)),
             })},
            {{}, Shape::exactly(R"({"udp":false})")},
        });
    // The listen address is fixed to loopback while the port may vary from 1 to 65535, so a
    // configuration that opens this inbound on another interface does not fit.
    const auto healthInbound = Shape::object({
        required("protocol", exactText("socks")),
        required("tag", exactText("health_in")),
        required("listen", loopback),
        required("port", port),
        required("settings", healthSettings),
    });

    // All five keys must be present, but only publicKey must have content; the other texts may be
    // empty.
    const auto reality = Shape::object({
        required("serverName", text),
        required("fingerprint", text),
        required("publicKey", nonEmpty),
        required("shortId", text),
        required("spiderX", text),
    });
    // allowInsecure is fixed to false, so a configuration that switches off the certificate check
    // is refused. Unlike under reality, the server name may not be empty here.
    const auto tls = Shape::object({
        required("serverName", nonEmpty),
        required("fingerprint", text),
        required("allowInsecure", Shape::exactly(QJsonValue(false))),
        required("alpn", Shape::exactly(R"(["h2"])")),
    });
    // The texts in quotes and the bare zeros differ in type: xPaddingBytes is a JSON string, while
    // cMaxReuseTimes is the JSON number 0. The two range() members are strings too, even when they
    // hold a single number.
    const auto xhttp = Shape::object({
        required("path", text),
        required("mode", text),
        optional("host", nonEmpty),
        required("extra",
                 Shape::object({
                     required("xPaddingBytes", exactText("100-1000")),
                     required("scMinPostsIntervalMs", range(0, 500)),
                     required("xmux", Shape::object({
                                          required("maxConnections", Shape::integer(1, 3)),
                                          required("cMaxReuseTimes", Shape::exactly("0")),
                                          required("hMaxRequestTimes", exactText("600-900")),
                                          required("hMaxReusableSecs", range(60, 3600)),
                                          required("hKeepAlivePeriod", Shape::exactly("0")),
                                      })),
                 })),
    });
    // "xhttp" is left out on purpose of this list's use: over reality it has its own form below,
    // which also demands xhttpSettings.
    const auto remoteTransport = Shape::oneOf(
        {QStringLiteral("tcp"), QStringLiteral("raw"), QStringLiteral("ws"),
         QStringLiteral("websocket"), QStringLiteral("grpc"), QStringLiteral("httpupgrade"),
         QStringLiteral("kcp"), QStringLiteral("mkcp"), QStringLiteral("http"),
         QStringLiteral("h2"), QStringLiteral("quic"), QStringLiteral("splithttp")});
    // Reality over xhttp meets the conditions of both the first and the second form, so the
    // narrower one stands first; the second has no xhttpSettings and does not list that transport.
    // TLS is accepted over xhttp only, and any other security value meets no condition. The
    // optional sockopt lets the same shape fit before and after the tunnel adds its mark.
    const auto stream = Shape::anyOf(
        QStringLiteral("the app's stream settings"),
        {
            {{{QStringLiteral("security"), QStringLiteral("reality")},
              {QStringLiteral("network"), QStringLiteral("xhttp")}},
             Shape::object({
                 required("network", exactText("xhttp")),
                 required("security", exactText("reality")),
                 required("realitySettings", reality),
                 required("xhttpSettings", xhttp),
                 optional("sockopt", socketOptions),
             })},
            {{{QStringLiteral("security"), QStringLiteral("reality")}},
             Shape::object({
                 // The link's own transport to the server, with the engine's defaults for it;
                 // never a local socket.
                 required("network", remoteTransport),
                 required("security", exactText("reality")),
                 required("realitySettings", reality),
                 optional("sockopt", socketOptions),
             })},
            {{{QStringLiteral("security"), QStringLiteral("tls")}},
             Shape::object({
                 required("network", exactText("xhttp")),
                 required("security", exactText("tls")),
                 required("tlsSettings", tls),
                 required("xhttpSettings", xhttp),
                 optional("sockopt", socketOptions),
             })},
        });
    // Builds the outbound twice, with and without a place for "flow", so that a flow on a
    // transport other than tcp is an unknown key instead of an ignored one. Both lists have the
    // limits 1 and 1: one server with one user.
    const auto proxyOutbound = [&](bool withFlow) {
        std::vector<Shape::Member> user{required("id", nonEmpty)};
        if (withFlow) {
            user.push_back(optional("flow", nonEmpty));
        }
        user.push_back(required("encryption", exactText("none")));
        const auto server = Shape::object({
            required("address", nonEmpty),
            required("port", Shape::integer(0, 65535)),
            required("users", Shape::listOf(Shape::object(std::move(user)), 1, 1)),
        });
        return Shape::object({
            required("protocol", exactText("vless")),
            required("tag", exactText("proxy")),
            required("settings", Shape::object({required("vnext", Shape::listOf(server, 1, 1))})),
            required("streamSettings", stream),
        });
    };
    // Only a link over tcp gives its user a flow.
    const auto proxy =
        Shape::anyOf(QStringLiteral("the app's proxy outbound"),
                     {
                         {{{QStringLiteral("streamSettings/network"), QStringLiteral("tcp")}},
                          proxyOutbound(true)},
                         {{}, proxyOutbound(false)},
                     });
    // Without the tunnel's edit these outbounds have no streamSettings at all; with it, the socket
    // mark is the sole content allowed there.
    const auto plainOutbound = [&](const char* protocol, const char* tag) {
        return Shape::object({
            required("protocol", exactText(protocol)),
            required("tag", exactText(tag)),
            optional("streamSettings", Shape::object({required("sockopt", socketOptions)})),
        });
    };

    const auto proxiedHosts = Shape::object({
        required("type", exactText("field")),
        required("outboundTag", exactText("proxy")),
        required("domain",
                 Shape::listOf(Shape::text(isProxiedHost, QStringLiteral("a \"full:\" host")), 1)),
    });
    // The first entry may be a country or a site, the later ones sites only. ["domain:de",
    // "domain:example.com"] fits; the reverse order does not, because "de" has no dot.
    const auto directDomains = Shape::object({
        required("type", exactText("field")),
        required("outboundTag", exactText("direct")),
        required("domain",
                 Shape::listOf(Shape::text(isDirectCountryOrSite,
                                           QStringLiteral("a \"domain:\" country or site")),
                               Shape::text(isDirectSite, QStringLiteral("a \"domain:\" site")), 1)),
    });
    // The list comes from XrayRuntimeConfig instead of being repeated here, so an edit there
    // carries over to this check. Order counts, since JSON arrays are compared element by element.
    const auto privateNetworks = Shape::object(
        {required("type", exactText("field")), required("outboundTag", exactText("direct")),
         required("ip", Shape::exactly(
                            QJsonArray::fromStringList(XrayRuntimeConfig::privateNetworks())))});
    const auto always = [](Ptr shape) {
        return Shape::Step{std::move(shape), false, {}};
    };
    // A step that may be missing, recognised by its tag and by having a "domain" key. The key
    // matters for "direct": the private networks rule has that tag too, but only an "ip" list.
    // Were the tag the sole condition, that rule would be taken for the direct domains whenever
    // there are none.
    const auto onlyTo = [&](const char* tag, Ptr shape) {
        return Shape::Step{std::move(shape),
                           true,
                           {{QStringLiteral("outboundTag"), QString::fromLatin1(tag)},
                            {QStringLiteral("domain"), any}}};
    };
    // Order is part of the check because Xray applies the first rule that matches. The IPv6 block
    // therefore has to precede the domain rules, and proxied hosts go before direct domains.
    // Leaving out both optional steps gives four rules, having both gives six.
    const auto rules = Shape::sequence({
        always(Shape::exactly(
            R"({"type":"field","inboundTag":["metrics_in"],"outboundTag":"metrics_out"})")),
        always(
            Shape::exactly(R"({"type":"field","inboundTag":["health_in"],"outboundTag":"proxy"})")),
        always(Shape::exactly(R"({"type":"field","outboundTag":"block","ip":["::/0"]})")),
        onlyTo("proxy", proxiedHosts),
        onlyTo("direct", directDomains),
        always(privateNetworks),
    });

    // Inbounds and outbounds are tuples, so their number and order are fixed. The proxy has to
    // lead the outbounds: Xray sends traffic that no rule matches to the first one.
    return Shape::object({
        required("log", Shape::exactly(R"({"loglevel":"warning"})")),
        required("dns", Shape::exactly(R"({"servers":["https://1.1.1.1/dns-query",
                                                      "https://8.8.8.8/dns-query","1.1.1.1"],
                                           "queryStrategy":"UseIPv4"})")),
        required("stats", Shape::exactly("{}")),
        required("policy", Shape::exactly(R"({"system":{"statsOutboundUplink":true,
                                                        "statsOutboundDownlink":true}})")),
        required("metrics", Shape::exactly(R"({"tag":"metrics_out"})")),
        required("inbounds", Shape::tuple({tunInbound, metricsInbound, healthInbound})),
        required("outbounds", Shape::tuple({proxy, plainOutbound("freedom", "direct"),
                                            plainOutbound("blackhole", "block")})),
        required("routing", Shape::object({
                                required("domainStrategy", exactText("IPIfNonMatch")),
                                required("rules", rules),
                            })),
    });
}

} // namespace

const JsonShape& builderConfigShape() {
    // Built on the first call; C++ guarantees that concurrent first calls still build it once. The
    // static pointer keeps the tree alive, so callers may hold the returned reference while the
    // program runs.
    static const Ptr shape = makeShape();
    return *shape;
}

} // namespace tovani::tunnel_shared
