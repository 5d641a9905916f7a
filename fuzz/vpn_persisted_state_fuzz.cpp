#include "fuzz/fuzz_check.h"
#include "tunnel-shared/vpn_persisted_state.h"

using tovani::tunnel_shared::VpnPersistedState;

// Any stored state (the vault's item and file, read by the app and the provider):
// reading never throws, and a state that reads writes and reads back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<VpnPersistedState> state =
        VpnPersistedState::fromJson(tovani::fuzz::bytes(data, size));
    if (!state) {
        return 0;
    }
    FUZZ_CHECK(VpnPersistedState::fromJson(state->toJson()) == state);
    const VpnPersistedState normalised(state->config, state->fallbacks);
    FUZZ_CHECK(!normalised.fallbacks.contains(QString()));
    FUZZ_CHECK(!normalised.fallbacks.contains(state->config));
    QStringList fallbacks = normalised.fallbacks;
    FUZZ_CHECK(fallbacks.removeDuplicates() == 0);
    return 0;
}
