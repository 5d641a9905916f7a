#pragma once

class QQmlEngine;

namespace tovani::ui {

// Call once before the first window: the one Qt Quick Controls style of the
// app (its look comes from the views, not the desktop's style) and the
// software renderer.
void prepareQuick();

// What every QML engine of the app needs to find the Tovani module.
void configureEngine(QQmlEngine& engine);

} // namespace tovani::ui
