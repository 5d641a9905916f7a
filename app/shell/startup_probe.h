#pragma once

class QQuickWindow;

namespace tovani::app_core {
class AppCoreModel;
}

namespace tovani::ui {

// When TOVANI_STARTUP_PROBE names a file, each call appends to it a line with
// `stage` and the monotonic clock (CLOCK_MONOTONIC, nanoseconds), so a harness
// in another process can time the start-up against the moment it started the
// program.
void recordStartupStage(const char* stage);
// Records "first-frame" when `window` first shows a frame.
void recordFirstFrame(QQuickWindow& window);
// Records "connected" each time `core` reaches the connected phase.
void recordConnected(app_core::AppCoreModel& core);

} // namespace tovani::ui
