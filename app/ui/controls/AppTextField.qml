import QtQuick
import QtQuick.Controls
import Tovani

// A text field of the app: ink text on `fill`, an edge in the control colour that turns mint
// while the field has the focus, and the focus ring the buttons draw. A click gives it the
// focus, as Tab does, so the ring shows whenever typing goes here.
TextField {
    id: field

    property color fill: AppPalette.panelBackground
    property real cornerRadius: Theme.radiusField
    property real fieldHeight: 40

    color: AppPalette.ink
    placeholderTextColor: AppPalette.dim
    background: Rectangle {
        implicitHeight: field.fieldHeight
        radius: field.cornerRadius
        color: field.fill
        border.color: field.activeFocus ? AppPalette.mint : AppPalette.controlBorder
    }

    FocusRing {
        shown: field.activeFocus
        cornerRadius: field.cornerRadius
    }
}
