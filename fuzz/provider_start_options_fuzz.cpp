#include "fuzz/fuzz_check.h"
#include "provider/packet_tunnel_provider.h"
#include "tunnel-shared/vpn_provider_configuration.h"

#include <QJsonArray>
#include <QJsonDocument>

using tovani::provider::PacketTunnelProvider;
using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnProviderConfiguration;

namespace {

using Result = std::variant<VpnPersistedState, QString>;

// The texts the inline form may carry as fallbacks.
QStringList offeredFallbacks(const QJsonObject& options) {
    QStringList texts;
    for (const auto& element : options.value(u"fallbacks").toArray()) {
        texts.append(element.toString());
    }
    texts.append(options.value(u"fallback").toString());
    return texts;
}

// A state, or a reason to tell the app; a state has a configuration and normalised fallbacks.
void checkSound(const Result& result) {
    if (const auto* problem = std::get_if<QString>(&result)) {
        FUZZ_CHECK(!problem->isEmpty());
        return;
    }
    const auto& state = std::get<VpnPersistedState>(result);
    FUZZ_CHECK(state.isValid());
    FUZZ_CHECK(state == VpnPersistedState(state.config, state.fallbacks));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovani::fuzz::quietQtLog();
    return 0;
}

// Any start options the app hands over (the "options" object of its start frame; other
// JSON reads as an empty object there too): reading them never throws, gives a runnable
// state or a reason, reads the shared state exactly when the options are its reference,
// and takes an inline state from the options' own texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const VpnPersistedState shared(QStringLiteral("{\"shared\":1}"),
                                          {QStringLiteral("{\"fallback\":1}")});
    const QJsonObject options = QJsonDocument::fromJson(tovani::fuzz::bytes(data, size)).object();
    const bool reference = VpnProviderConfiguration::isSharedReference(options.toVariantMap());

    int loads = 0;
    const Result fromShared = tovani::provider::stateFromStartOptions(
        options, [&loads]() -> std::variant<VpnPersistedState, QString> {
            ++loads;
            return shared;
        });
    checkSound(fromShared);
    FUZZ_CHECK(loads == (reference ? 1 : 0));

    const Result unreadable = tovani::provider::stateFromStartOptions(
        options, [] { return std::variant<VpnPersistedState, QString>(QStringLiteral("locked")); });
    checkSound(unreadable);
    const Result noLoader = tovani::provider::stateFromStartOptions(options, {});
    checkSound(noLoader);

    if (reference) {
        FUZZ_CHECK(std::get<VpnPersistedState>(fromShared) == shared);
        FUZZ_CHECK(std::holds_alternative<QString>(unreadable));
        FUZZ_CHECK(std::holds_alternative<QString>(noLoader));
        return 0;
    }
    FUZZ_CHECK(unreadable == fromShared);
    FUZZ_CHECK(noLoader == fromShared);
    if (const auto* state = std::get_if<VpnPersistedState>(&fromShared)) {
        FUZZ_CHECK(state->config == options.value(u"config").toString());
        const QStringList offered = offeredFallbacks(options);
        for (const QString& fallback : state->fallbacks) {
            FUZZ_CHECK(offered.contains(fallback));
        }
    } else {
        const QJsonValue config = options.value(u"config");
        FUZZ_CHECK(!config.isString() || config.toString().isEmpty());
    }
    return 0;
}
