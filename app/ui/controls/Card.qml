import QtQuick
import QtQuick.Controls
import Tovani

// A padded panel with a rounded border; as wide as it is made, content at the leading edge.
Pane {
    padding: 16
    background: Rectangle {
        radius: 16
        color: AppPalette.panelBackground
        border.color: AppPalette.cardBorder
        border.width: 1
    }
}
