import QtQuick
import Tovani

// Follows the colour scheme: a sky tint at the top, the window colour below.
Gradient {
    GradientStop { position: 0; color: AppPalette.windowGradientTop }
    GradientStop { position: 1; color: AppPalette.windowBackground }
}
