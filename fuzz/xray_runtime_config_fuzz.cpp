#include "fuzz/fuzz_check.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <QJsonDocument>

using tovani::tunnel_shared::XrayRuntimeConfig;

// Any configuration text the provider is handed: the shape check and the run-time edits
// never throw; the edits leave an unreadable text as it is, write JSON when they rewrite,
// and a second pass with the same edits changes nothing more. The first byte picks the
// edits, the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::optional<int> metricsPort = (data[0] & 1) ? std::optional(18087) : std::nullopt;
    const std::optional<int> healthPort = (data[0] & 2) ? std::optional(20808) : std::nullopt;
    const bool stripGeoAssets = data[0] & 4;
    const QString config = tovani::fuzz::text(data + 1, size - 1);

    // The tunnel's own edits never turn an accepted shape into a refused one.
    constexpr quint32 kOwnMark = 29806;
    if (!XrayRuntimeConfig::unacceptedShape(config, kOwnMark)) {
        const auto guarded =
            XrayRuntimeConfig::requireHealthLogin(config, XrayRuntimeConfig::HealthLogin::fresh());
        FUZZ_CHECK(!guarded || !XrayRuntimeConfig::unacceptedShape(*guarded, kOwnMark));
        const auto marked = XrayRuntimeConfig::markOutbounds(guarded.value_or(config), kOwnMark);
        FUZZ_CHECK(!marked || !XrayRuntimeConfig::unacceptedShape(*marked, kOwnMark));
    }

    const auto once = XrayRuntimeConfig::patch(config, metricsPort, healthPort, stripGeoAssets);
    if (once.text == config) {
        return 0;
    }
    FUZZ_CHECK(QJsonDocument::fromJson(once.text.toUtf8()).isObject());
    const auto twice = XrayRuntimeConfig::patch(once.text, metricsPort, healthPort, stripGeoAssets);
    FUZZ_CHECK(twice.text == once.text);
    FUZZ_CHECK(twice.portsSet == once.portsSet);
    return 0;
}
