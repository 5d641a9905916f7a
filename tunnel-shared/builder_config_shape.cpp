#include "tunnel-shared/builder_config_shape.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>

namespace tovani::tunnel_shared {

namespace {

using Shape = JsonShape;
using Ptr = JsonShape::Ptr;

Shape::Member required(const char* key, Ptr shape) {
    return {QString::fromLatin1(key), std::move(shape), true};
}

Shape::Member optional(const char* key, Ptr shape) {
    return {QString::fromLatin1(key), std::move(shape), false};
}

Ptr exactText(const char* text) {
    return Shape::exactly(QJsonValue(QString::fromLatin1(text)));
}

bool isNetwork(const QString& text) {
    if (text.contains(u'/')) {
        return !QHostAddress::parseSubnet(text).first.isNull();
    }
    return !QHostAddress(text).isNull();
}

// Only the builder's two kinds of domain entry: "full:" and "domain:" with a name.
bool isDomainEntry(const QString& text) {
    for (const auto prefix : {QLatin1String("full:"), QLatin1String("domain:")}) {
        if (text.startsWith(prefix) && text.size() > prefix.size()) {
            return true;
        }
    }
    return false;
}

bool isRange(const QString& text) {
    static const QRegularExpression range(QStringLiteral("^[0-9]{1,9}(-[0-9]{1,9})?$"));
    return range.match(text).hasMatch();
}

bool isLoopbackPort(const QString& text) {
    static const QRegularExpression address(QStringLiteral("^127\\.0\\.0\\.1:[0-9]{1,5}$"));
    return address.match(text).hasMatch() && text.sliced(10).toInt() <= 65535;
}

Ptr makeShape() {
    const auto text = Shape::anyText();
    const auto port = Shape::integer(1, 65535);
    const auto loopback = exactText("127.0.0.1");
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
    const auto healthInbound = Shape::object({
        required("protocol", exactText("socks")),
        required("tag", exactText("health_in")),
        required("listen", loopback),
        required("port", port),
        required("settings",
                 Shape::object({
                     required("udp", Shape::exactly(QJsonValue(false))),
                     // The login the tunnel gives it at every start.
                     optional("auth", exactText("password")),
                     optional("accounts", Shape::listOf(Shape::object({required("user", text),
                                                                       required("pass", text)}),
                                                        1, 1)),
                 })),
    });

    const auto reality = Shape::object({
        required("serverName", text),
        required("fingerprint", text),
        required("publicKey", text),
        required("shortId", text),
        required("spiderX", text),
    });
    const auto tls = Shape::object({
        required("serverName", text),
        required("fingerprint", text),
        required("allowInsecure", Shape::exactly(QJsonValue(false))),
        required("alpn", Shape::exactly(R"(["h2"])")),
    });
    const auto range = Shape::text(isRange, QStringLiteral("a number or a range of numbers"));
    const auto xhttp = Shape::object({
        required("path", text),
        required("mode", text),
        optional("host", text),
        required("extra",
                 Shape::object({
                     required("xPaddingBytes", exactText("100-1000")),
                     required("scMinPostsIntervalMs", range),
                     required("xmux", Shape::object({
                                          required("maxConnections", Shape::integer(1, 3)),
                                          required("cMaxReuseTimes", Shape::exactly("0")),
                                          required("hMaxRequestTimes", exactText("600-900")),
                                          required("hMaxReusableSecs", range),
                                          required("hKeepAlivePeriod", Shape::exactly("0")),
                                      })),
                 })),
    });
    const QJsonValue any(QJsonValue::Undefined);
    const auto remoteTransport = Shape::oneOf(
        {QStringLiteral("tcp"), QStringLiteral("raw"), QStringLiteral("ws"),
         QStringLiteral("websocket"), QStringLiteral("grpc"), QStringLiteral("httpupgrade"),
         QStringLiteral("kcp"), QStringLiteral("mkcp"), QStringLiteral("http"),
         QStringLiteral("h2"), QStringLiteral("quic"), QStringLiteral("splithttp")});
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
    const auto user = Shape::object({
        required("id", text),
        optional("flow", text),
        required("encryption", exactText("none")),
    });
    const auto server = Shape::object({
        required("address", Shape::text([](const QString& host) { return !host.isEmpty(); },
                                        QStringLiteral("a host"))),
        required("port", Shape::integer(0, 65535)),
        required("users", Shape::listOf(user, 1, 1)),
    });
    const auto proxyOutbound = Shape::object({
        required("protocol", exactText("vless")),
        required("tag", exactText("proxy")),
        required("settings", Shape::object({required("vnext", Shape::listOf(server, 1, 1))})),
        required("streamSettings", stream),
    });
    const auto plainOutbound = [&](const char* protocol, const char* tag) {
        return Shape::object({
            required("protocol", exactText(protocol)),
            required("tag", exactText(tag)),
            optional("streamSettings", Shape::object({required("sockopt", socketOptions)})),
        });
    };

    const auto outboundTag =
        Shape::oneOf({QStringLiteral("proxy"), QStringLiteral("direct"), QStringLiteral("block")});
    const auto rule = Shape::anyOf(
        QStringLiteral("the app's routing rules"),
        {
            {{{QStringLiteral("inboundTag"), QJsonArray{QStringLiteral("metrics_in")}}},
             Shape::exactly(
                 R"({"type":"field","inboundTag":["metrics_in"],"outboundTag":"metrics_out"})")},
            {{{QStringLiteral("inboundTag"), QJsonArray{QStringLiteral("health_in")}}},
             Shape::exactly(
                 R"({"type":"field","inboundTag":["health_in"],"outboundTag":"proxy"})")},
            {{{QStringLiteral("domain"), any}},
             Shape::object({
                 required("type", exactText("field")),
                 required("outboundTag", outboundTag),
                 required("domain",
                          Shape::listOf(Shape::text(isDomainEntry,
                                                    QStringLiteral("a \"full:\" or \"domain:\" "
                                                                   "entry")),
                                        1)),
             })},
            {{{QStringLiteral("ip"), any}},
             Shape::object({
                 required("type", exactText("field")),
                 required("outboundTag", outboundTag),
                 required("ip",
                          Shape::listOf(
                              Shape::text(isNetwork, QStringLiteral("an address or network")), 1)),
             })},
        });

    return Shape::object({
        required("log",
                 Shape::object({required(
                     "loglevel", Shape::oneOf({QStringLiteral("debug"), QStringLiteral("info"),
                                               QStringLiteral("warning"), QStringLiteral("error"),
                                               QStringLiteral("none")}))})),
        required("dns", Shape::exactly(R"({"servers":["https://1.1.1.1/dns-query",
                                                      "https://8.8.8.8/dns-query","1.1.1.1"],
                                           "queryStrategy":"UseIPv4"})")),
        required("stats", Shape::exactly("{}")),
        required("policy", Shape::exactly(R"({"system":{"statsOutboundUplink":true,
                                                        "statsOutboundDownlink":true}})")),
        required("metrics",
                 Shape::object({
                     required("tag", exactText("metrics_out")),
                     optional("listen",
                              Shape::text(isLoopbackPort, QStringLiteral("a port of 127.0.0.1"))),
                 })),
        required("inbounds", Shape::tuple({tunInbound, metricsInbound, healthInbound})),
        required("outbounds", Shape::tuple({proxyOutbound, plainOutbound("freedom", "direct"),
                                            plainOutbound("blackhole", "block")})),
        required("routing", Shape::object({
                                required("domainStrategy", exactText("IPIfNonMatch")),
                                required("rules", Shape::listOf(rule)),
                            })),
    });
}

} // namespace

const JsonShape& builderConfigShape() {
    static const Ptr shape = makeShape();
    return *shape;
}

} // namespace tovani::tunnel_shared
