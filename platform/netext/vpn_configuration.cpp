/*
 * Turns a VPN configuration into a JSON object and back, and works out whether it asks for its
 * tunnel to be kept up. Both directions use the same key constants, so what toJson writes is what
 * fromJson looks up. Rules pass through ruleFromJson one at a time, so a bad one is dropped
 * without losing the configuration around it.
 */
#include "platform/netext/vpn_configuration.h"

#include <QJsonArray>
#include <QUuid>

#include <algorithm>

namespace tovani::platform {

namespace {

// These strings are the stored format. With a changed key, entries written earlier read as if the
// field were absent: a renamed kEnabled makes them load as disabled, and a renamed kIdentifier
// makes fromJson reject them.
const QString kIdentifier = QStringLiteral("identifier");
const QString kProtocol = QStringLiteral("protocol");
const QString kProviderBundleIdentifier = QStringLiteral("providerBundleIdentifier");
const QString kServerAddress = QStringLiteral("serverAddress");
const QString kProviderConfiguration = QStringLiteral("providerConfiguration");
const QString kExcludeLocalNetworks = QStringLiteral("excludeLocalNetworks");
const QString kLocalizedDescription = QStringLiteral("localizedDescription");
const QString kEnabled = QStringLiteral("enabled");
const QString kOnDemandEnabled = QStringLiteral("onDemandEnabled");
const QString kOnDemandRules = QStringLiteral("onDemandRules");
const QString kAction = QStringLiteral("action");
const QString kConnect = QStringLiteral("connect");
const QString kInterfaceTypeMatch = QStringLiteral("interfaceTypeMatch");

std::optional<OnDemandRule> ruleFromJson(const QJsonValue& value) {
    const auto json = value.toObject();
    if (json.value(kAction).toString() != kConnect) {
        return std::nullopt;
    }
    // toInt gives -1 when the value is missing, not a number or not whole. The range check has to
    // come before the cast below, which would otherwise turn any stored integer into an
    // InterfaceTypeMatch with no matching enumerator.
    const auto match = json.value(kInterfaceTypeMatch).toInt(-1);
    if (match < int(OnDemandRule::InterfaceTypeMatch::any) ||
        match > int(OnDemandRule::InterfaceTypeMatch::cellular)) {
        return std::nullopt;
    }
    return OnDemandRule{OnDemandRule::Action::connect, OnDemandRule::InterfaceTypeMatch(match)};
}

} // namespace

bool VpnConfiguration::connectsOnDemand() const {
    // An empty rule list gives false, because any_of finds nothing. The interface a rule matches
    // plays no part here.
    return enabled && onDemandEnabled &&
           std::any_of(onDemandRules.begin(), onDemandRules.end(), [](const OnDemandRule& rule) {
               return rule.action == OnDemandRule::Action::connect;
           });
}

QJsonObject VpnConfiguration::toJson() const {
    QJsonArray rules;
    for (const auto& rule : onDemandRules) {
        rules.append(
            QJsonObject{{kAction, kConnect}, {kInterfaceTypeMatch, int(rule.interfaceTypeMatch)}});
    }
    QJsonObject json{{kIdentifier, identifier},
                     {kLocalizedDescription, localizedDescription},
                     {kEnabled, enabled},
                     {kOnDemandEnabled, onDemandEnabled},
                     {kOnDemandRules, rules}};
    // Without a protocol the key is left out altogether, which is how fromJson tells "no protocol"
    // from one whose fields are all empty.
    if (protocolConfiguration) {
        json.insert(
            kProtocol,
            QJsonObject{
                {kProviderBundleIdentifier, protocolConfiguration->providerBundleIdentifier},
                {kServerAddress, protocolConfiguration->serverAddress},
                {kProviderConfiguration,
                 QJsonObject::fromVariantMap(protocolConfiguration->providerConfiguration)},
                {kExcludeLocalNetworks, protocolConfiguration->excludeLocalNetworks}});
    }
    return json;
}

std::optional<VpnConfiguration> VpnConfiguration::fromJson(const QJsonObject& json) {
    const auto uuid = QUuid::fromString(json.value(kIdentifier).toString());
    if (uuid.isNull()) {
        return std::nullopt;
    }
    VpnConfiguration configuration;
    // Rewriting the parsed UUID gives one spelling, lower case and without braces, the same form
    // VpnSystem::makeManager creates. "{ABCDEF01-...}" becomes "abcdef01-...", so lookups by
    // identifier string agree.
    configuration.identifier = uuid.toString(QUuid::WithoutBraces);
    configuration.localizedDescription = json.value(kLocalizedDescription).toString();
    configuration.enabled = json.value(kEnabled).toBool();
    configuration.onDemandEnabled = json.value(kOnDemandEnabled).toBool();
    for (const auto& value : json.value(kOnDemandRules).toArray()) {
        if (auto rule = ruleFromJson(value)) {
            configuration.onDemandRules.append(*rule);
        }
    }
    if (json.value(kProtocol).isObject()) {
        const auto protocol = json.value(kProtocol).toObject();
        // The settings have been through JSON, so a value of a type JSON lacks, such as a date,
        // comes back as a string and the loaded map may not compare equal to the one saved.
        configuration.protocolConfiguration =
            TunnelProviderProtocol{protocol.value(kProviderBundleIdentifier).toString(),
                                   protocol.value(kServerAddress).toString(),
                                   protocol.value(kProviderConfiguration).toObject().toVariantMap(),
                                   protocol.value(kExcludeLocalNetworks).toBool()};
    }
    return configuration;
}

} // namespace tovani::platform
