#include "fuzz/fuzz_check.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_builder.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using tovani::kit::RoutingOptions;
using tovani::kit::VlessLink;
using tovani::kit::XrayConfigError;
namespace XrayConfigBuilder = tovani::kit::XrayConfigBuilder;

namespace {

using Kind = XrayConfigError::Kind;

// The text, or the error it gave; anything else thrown escapes and is reported.
struct Outcome {
    std::optional<QString> text;
    std::optional<Kind> error;
    bool operator==(const Outcome&) const = default;
};

Outcome buildOutcome(const QString& link, const RoutingOptions& routing,
                     const XrayConfigBuilder::FixedRoutes& fixed) {
    try {
        return {XrayConfigBuilder::build(link, routing, fixed), std::nullopt};
    } catch (const XrayConfigError& error) {
        return {std::nullopt, error.kind()};
    }
}

// The input is NUL-separated: link, local country, split domains (comma-separated),
// base URLs (space-separated).
RoutingOptions routingFrom(const QList<QByteArray>& fields) {
    RoutingOptions routing;
    if (fields.size() > 1) {
        routing.localCountry = QString::fromUtf8(fields[1]);
    }
    if (fields.size() > 2) {
        routing.splitDomains = QString::fromUtf8(fields[2]).split(u',', Qt::SkipEmptyParts);
    }
    if (fields.size() > 3) {
        for (const QString& base : QString::fromUtf8(fields[3]).split(u' ', Qt::SkipEmptyParts)) {
            routing.apiBases.append(QUrl(base));
        }
    }
    return routing;
}

// The error the first failing check must give, when one of the link checks fails.
std::optional<Kind> linkError(const std::optional<VlessLink>& link) {
    if (!link || link->scheme() != QStringLiteral("vless")) {
        return Kind::unsupportedConfig;
    }
    if (link->uuid().isEmpty() || link->host().isEmpty()) {
        return Kind::incompleteConfig;
    }
    return std::nullopt;
}

} // namespace

// Any link and routing choices: the same input gives the same bytes (or the same
// error), the checks fail in their fixed order, and the text is JSON that carries the
// link's server and user id exactly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QList<QByteArray> fields = tovani::fuzz::bytes(data, size).split('\0');
    const QString link = QString::fromUtf8(fields[0]);
    const RoutingOptions routing = routingFrom(fields);
    const XrayConfigBuilder::FixedRoutes fixed{
        {QUrl(QStringLiteral("https://bulk.example.net/payload")),
         QUrl(QStringLiteral("https://BULK.example.net/second"))},
        tovani::tunnel_shared::XrayRuntimeConfig::privateNetworks()};

    const Outcome first = buildOutcome(link, routing, fixed);
    const Outcome second =
        buildOutcome(QString(link.data(), link.size()), routingFrom(fields), fixed);
    FUZZ_CHECK(first == second);
    FUZZ_CHECK(first.text.has_value() != first.error.has_value());

    const std::optional<VlessLink> parsed = VlessLink::parse(link);
    if (const std::optional<Kind> expected = linkError(parsed)) {
        FUZZ_CHECK(first.error == expected);
        return 0;
    }
    if (first.error) {
        return 0;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(first.text->toUtf8(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject());
    const QJsonObject proxy = document.object().value(u"outbounds").toArray().at(0).toObject();
    const QJsonObject server =
        proxy.value(u"settings").toObject().value(u"vnext").toArray().at(0).toObject();
    FUZZ_CHECK(proxy.value(u"protocol") == QStringLiteral("vless"));
    FUZZ_CHECK(server.value(u"address") == parsed->host());
    FUZZ_CHECK(server.value(u"port") == parsed->port());
    FUZZ_CHECK(server.value(u"users").toArray().at(0).toObject().value(u"id") == parsed->uuid());

    const QJsonArray rules =
        document.object().value(u"routing").toObject().value(u"rules").toArray();
    FUZZ_CHECK(rules.last().toObject().value(u"ip").toVariant().toStringList() ==
               fixed.privateNetworks);
    return 0;
}
