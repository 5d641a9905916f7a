import QtQuick
import QtQuick.Controls
import Tovani

// A padded panel with a rounded border; as wide as it is made, content at the leading edge.
Pane {
    padding: Theme.space3XL
    background: Rectangle {
        radius: Theme.radiusCard
        color: AppPalette.panelBackground
        border.color: AppPalette.cardBorder
        border.width: 1
    }
}
