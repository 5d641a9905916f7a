#include "fuzz/fuzz_check.h"
#include "kit/api/answers/provisioning_capability.h"
#include "kit/account/session.h"

using tovani::kit::ProvisioningCapability;
using tovani::kit::Session;

namespace {

// Whatever reads must write and read back equal, or refuse to be written; a stored
// item that reads but cannot be saved again would be lost at the next save.
template <typename Item> void checkRoundTrip(const QByteArray& data) {
    const std::optional<Item> item = Item::fromJson(data);
    if (!item) {
        return;
    }
    const std::optional<QByteArray> written = item->toJson();
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(Item::fromJson(*written) == item);
}

} // namespace

// Any stored item (the session and the pending provisioning capability): reading never
// throws, and an item that reads survives a save.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray item = tovani::fuzz::bytes(data, size);
    checkRoundTrip<Session>(item);
    checkRoundTrip<ProvisioningCapability>(item);
    return 0;
}
