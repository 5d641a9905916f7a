#pragma once

#include <functional>

#include "platform/desktop/workspace.h"

namespace tovani::app {

// Runs `onWake` whenever the computer wakes from sleep and `onBecameActive`
// whenever the application becomes active, on the main thread, for the rest
// of the process. Each call adds one more pair of observers.
void installSystemEventObservers(platform::Workspace& workspace, std::function<void()> onWake,
                                 std::function<void()> onBecameActive);

// The same on the desktop's workspace.
void installSystemEventObservers(std::function<void()> onWake,
                                 std::function<void()> onBecameActive);

} // namespace tovani::app
