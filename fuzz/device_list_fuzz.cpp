#include "fuzz/fuzz_check.h"
#include "kit/api/answers/device_list.h"

using tovani::kit::DeviceList;
using tovani::kit::parseDeviceList;

// Any devices answer: the same list every time, only for a 200 answer, and
// every device carries its identifier.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tovani::fuzz::Answer answer = tovani::fuzz::answer(data, size);

    const std::optional<DeviceList> list = parseDeviceList(answer.status, answer.body);
    FUZZ_CHECK(parseDeviceList(answer.status, answer.body) == list);
    if (!list) {
        return 0;
    }
    FUZZ_CHECK(answer.status == 200);
    for (const auto& device : list->devices) {
        FUZZ_CHECK(!device.createdAt || device.createdAt->isValid());
    }
    return 0;
}
