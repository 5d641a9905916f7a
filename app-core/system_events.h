#pragma once

#include <functional>

namespace tovani::app_core {

// How the core model asks to hear of the machine waking and of the
// application becoming active.
struct SystemEvents {
    using Handler = std::function<void()>;

    // Takes the wake handler, then the became-active handler; both run on the
    // main thread.
    std::function<void(Handler onWake, Handler onBecameActive)> install;

    // Installs nothing.
    static SystemEvents none() {
        return {[](Handler, Handler) {
        }};
    }
};

} // namespace tovani::app_core
