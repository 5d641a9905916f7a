/*
 * Rewrites an Xray configuration text just before use: local inbound ports, a login on the health
 * inbound, a mark on the outbounds, and routing rules freed of geo data entries. Each public
 * rewrite parses the text, edits copies of the nested JSON values and serialises the result
 * compactly. The rewrites differ on failure: patch() hands back the original text, while
 * requireHealthLogin() and markOutbounds() return nothing. Qt's JSON types have value semantics,
 * so an edit takes effect only once each level is written back into its parent.
 */
#include "tunnel-shared/xray_runtime_config.h"

#include "tunnel-shared/builder_config_shape.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

namespace tovani::tunnel_shared {

namespace {

const QString kInbounds = QStringLiteral("inbounds");
const QString kTag = QStringLiteral("tag");
const QString kPort = QStringLiteral("port");
const QString kRouting = QStringLiteral("routing");
const QString kRules = QStringLiteral("rules");

// The entries of `value` when it is an array whose every element is an object.
std::optional<QJsonArray> arrayOfObjects(const QJsonValue& value) {
    if (!value.isArray()) {
        return std::nullopt;
    }
    const QJsonArray array = value.toArray();
    for (const auto& element : array) {
        if (!element.isObject()) {
            return std::nullopt;
        }
    }
    return array;
}

std::optional<QStringList> arrayOfStrings(const QJsonValue& value) {
    if (!value.isArray()) {
        return std::nullopt;
    }
    QStringList strings;
    for (const auto& element : value.toArray()) {
        if (!element.isString()) {
            return std::nullopt;
        }
        strings.append(element.toString());
    }
    return strings;
}

// Expects text already in lower case, as the prefixes are compared exactly.
bool isGeoAsset(const QString& lowered) {
    static const QStringList prefixes{QStringLiteral("geoip:"), QStringLiteral("geosite:"),
                                      QStringLiteral("ext:"), QStringLiteral("ext-domain:"),
                                      QStringLiteral("ext-ip:")};
    for (const auto& prefix : prefixes) {
        if (lowered.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

QStringList withoutGeoAssets(const QStringList& entries) {
    QStringList kept;
    for (const auto& entry : entries) {
        const QString lowered = entry.toLower();
        if (lowered == QLatin1String("geoip:private")) {
            for (const auto& cidr : XrayRuntimeConfig::privateNetworks()) {
                // A network listed earlier in the rule, or a second geoip:private, does not add
                // the same range twice.
                if (!kept.contains(cidr)) {
                    kept.append(cidr);
                }
            }
        } else if (!isGeoAsset(lowered)) {
            kept.append(entry);
        }
    }
    return kept;
}

// Sets the ports of the two local inbounds; true when one was set.
bool setInboundPorts(QJsonObject& config, std::optional<int> metricsPort,
                     std::optional<int> healthPort) {
    auto inbounds = arrayOfObjects(config.value(kInbounds));
    if (!inbounds) {
        return false;
    }
    bool portSet = false;
    for (qsizetype index = 0; index < inbounds->size(); ++index) {
        QJsonObject inbound = inbounds->at(index).toObject();
        const QJsonValue tag = inbound.value(kTag);
        if (!tag.isString()) {
            continue;
        }
        std::optional<int> port;
        if (tag.toString() == QLatin1String("metrics_in")) {
            port = metricsPort;
        } else if (tag.toString() == QLatin1String("health_in")) {
            port = healthPort;
        }
        // Still empty for an inbound with another tag, or when the caller gave no port for this
        // one; the inbound then keeps its configured port.
        if (port) {
            inbound.insert(kPort, *port);
            inbounds->replace(index, inbound);
            portSet = true;
        }
    }
    config.insert(kInbounds, *inbounds);
    return portSet;
}

} // namespace

// Each call of the lambda draws four 32-bit words from the system generator, so user and password
// are independent. 16 bytes become 32 hex characters, well below the 255-byte cut in message().
XrayRuntimeConfig::HealthLogin XrayRuntimeConfig::HealthLogin::fresh() {
    const auto random = [] {
        quint32 words[4];
        QRandomGenerator::system()->fillRange(words);
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
    };
    return {random(), random()};
}

// Layout: the byte 1, then name and password, each preceded by its length. User "ab" with password
// "c" gives 01 02 61 62 01 63 in hex. A length has to fit one byte, hence the cut at 255, which
// counts UTF-8 bytes and not characters.
QByteArray XrayRuntimeConfig::HealthLogin::message() const {
    const auto name = user.toUtf8().left(255);
    const auto secret = password.toUtf8().left(255);
    return QByteArray(1, '\x01') + char(name.size()) + name + char(secret.size()) + secret;
}

// Returns nothing when no health_in inbound was found, so the caller can tell that the login was
// not put in, instead of receiving a text without it.
std::optional<QString> XrayRuntimeConfig::requireHealthLogin(const QString& config,
                                                             const HealthLogin& login) {
    const auto document = QJsonDocument::fromJson(config.toUtf8());
    QJsonObject object = document.object();
    auto inbounds = arrayOfObjects(object.value(kInbounds));
    if (!document.isObject() || !inbounds) {
        return std::nullopt;
    }
    bool found = false;
    for (qsizetype index = 0; index < inbounds->size(); ++index) {
        QJsonObject inbound = inbounds->at(index).toObject();
        if (inbound.value(kTag) != QJsonValue(QStringLiteral("health_in"))) {
            continue;
        }
        // Other settings stay as they are, and a missing object starts out empty. The accounts
        // array is replaced as a whole, so only this login remains.
        QJsonObject settings = inbound.value(QStringLiteral("settings")).toObject();
        settings.insert(QStringLiteral("auth"), QStringLiteral("password"));
        settings.insert(QStringLiteral("accounts"),
                        QJsonArray{QJsonObject{{QStringLiteral("user"), login.user},
                                               {QStringLiteral("pass"), login.password}}});
        inbound.insert(QStringLiteral("settings"), settings);
        inbounds->replace(index, inbound);
        found = true;
    }
    if (!found) {
        return std::nullopt;
    }
    object.insert(kInbounds, *inbounds);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QString> XrayRuntimeConfig::unacceptedShape(const QString& config,
                                                          std::optional<quint32> ownMark) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(config.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return QStringLiteral("it is not a JSON object");
    }
    // JSON numbers are compared as doubles, and a double holds each quint32 exactly, so the
    // conversion does not alter the mark.
    return builderConfigShape().check(document.object(), QString(),
                                      ownMark ? std::optional<double>(*ownMark) : std::nullopt);
}

// Built once on first use and returned by reference. The order here is the order in which the
// networks enter a rule.
const QStringList& XrayRuntimeConfig::privateNetworks() {
    static const QStringList networks{
        QStringLiteral("10.0.0.0/8"),     QStringLiteral("172.16.0.0/12"),
        QStringLiteral("192.168.0.0/16"), QStringLiteral("127.0.0.0/8"),
        QStringLiteral("169.254.0.0/16"), QStringLiteral("100.64.0.0/10"),
        QStringLiteral("224.0.0.0/4"),    QStringLiteral("255.255.255.255/32"),
        QStringLiteral("fc00::/7"),       QStringLiteral("fe80::/10"),
    };
    return networks;
}

XrayRuntimeConfig::Patched XrayRuntimeConfig::patch(const QString& config,
                                                    std::optional<int> metricsPort,
                                                    std::optional<int> healthPort,
                                                    bool stripGeoAssets) {
    // Holds the caller's text untouched, so a call that changes nothing also keeps the formatting
    // and key order, which a parse and rewrite would lose.
    const Patched unchanged{config, false};
    if (!metricsPort && !healthPort && !stripGeoAssets) {
        return unchanged;
    }
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(config.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return unchanged;
    }
    QJsonObject object = document.object();
    bool portsSet = false;
    if (metricsPort || healthPort) {
        portsSet = setInboundPorts(object, metricsPort, healthPort);
    }
    // The class name is needed because the parameter stripGeoAssets hides the method. The method
    // works on the object that already has the new ports, so both changes end up in one text.
    const bool stripped = stripGeoAssets && XrayRuntimeConfig::stripGeoAssets(object);
    if (!portsSet && !stripped) {
        return unchanged;
    }
    // The flag speaks of ports only: when just geo entries were removed, the text is new but the
    // flag is false.
    return Patched{QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)),
                   portsSet};
}

// Marks every outbound, whatever its tag or protocol. An outbound without streamSettings gains
// {"sockopt":{"mark":7}} under that key for mark 7; existing stream and socket options are kept,
// apart from an earlier mark. An empty outbounds array is accepted, a missing one is not.
std::optional<QString> XrayRuntimeConfig::markOutbounds(const QString& config, quint32 mark) {
    const auto document = QJsonDocument::fromJson(config.toUtf8());
    QJsonObject object = document.object();
    auto outbounds = arrayOfObjects(object.value(QStringLiteral("outbounds")));
    if (!document.isObject() || !outbounds) {
        return std::nullopt;
    }
    const QString streamKey = QStringLiteral("streamSettings");
    const QString sockoptKey = QStringLiteral("sockopt");
    for (qsizetype index = 0; index < outbounds->size(); ++index) {
        QJsonObject outbound = outbounds->at(index).toObject();
        QJsonObject stream = outbound.value(streamKey).toObject();
        QJsonObject sockopt = stream.value(sockoptKey).toObject();
        // QJsonValue has no constructor for unsigned integers, and qint64 covers the whole quint32
        // range without a sign change.
        sockopt.insert(QStringLiteral("mark"), qint64(mark));
        stream.insert(sockoptKey, sockopt);
        outbound.insert(streamKey, stream);
        outbounds->replace(index, outbound);
    }
    object.insert(QStringLiteral("outbounds"), *outbounds);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Searches the raw text without parsing it. The quote in each pattern ties the prefix to the start
// of a JSON string. Unlike the stripping below, case matters here and the ext forms are not looked
// for.
bool XrayRuntimeConfig::containsGeoReferences(const QString& config) {
    return config.contains(QLatin1String("\"geoip:")) ||
           config.contains(QLatin1String("\"geosite:"));
}

// Edits the object only when it returns true. Rules keep their relative order, which matters
// because Xray applies the first rule that matches.
bool XrayRuntimeConfig::stripGeoAssets(QJsonObject& config) {
    const QJsonValue routingValue = config.value(kRouting);
    if (!routingValue.isObject()) {
        return false;
    }
    QJsonObject routing = routingValue.toObject();
    const auto rules = arrayOfObjects(routing.value(kRules));
    if (!rules) {
        return false;
    }
    bool changed = false;
    QJsonArray keptRules;
    for (const auto& element : *rules) {
        QJsonObject rule = element.toObject();
        bool emptied = false;
        for (const QString& key : {QStringLiteral("domain"), QStringLiteral("ip")}) {
            // A missing key, or a value that is not an array of texts, is left alone and does not
            // count as a change.
            const auto entries = arrayOfStrings(rule.value(key));
            if (!entries) {
                continue;
            }
            const QStringList kept = withoutGeoAssets(*entries);
            // This also protects a list that was empty from the start: it equals its filtered
            // copy, so its rule is not dropped.
            if (kept == *entries) {
                continue;
            }
            changed = true;
            if (kept.isEmpty()) {
                emptied = true;
            } else {
                rule.insert(key, QJsonArray::fromStringList(kept));
            }
        }
        if (!emptied) {
            keptRules.append(rule);
        }
    }
    if (!changed) {
        return false;
    }
    routing.insert(kRules, keptRules);
    config.insert(kRouting, routing);
    return true;
}

} // namespace tovani::tunnel_shared
