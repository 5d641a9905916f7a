import QtQuick
import Tovani

// The keyboard focus ring of the control it lies in (its parent): a 2 px line in
// AppPalette.focusRing, 2 px clear of the control's shape, shown while `shown`. The shape is the
// control's item less `inset` on each side, with corners of `cornerRadius`.
Rectangle {
    objectName: "focusRing"

    property bool shown: false
    property real cornerRadius: 0
    property real inset: 0
    readonly property real gap: 2

    anchors.fill: parent
    anchors.margins: inset - gap - border.width
    z: 1
    radius: cornerRadius > 0 ? cornerRadius + gap + border.width : 0
    color: "transparent"
    border.width: 2
    border.color: AppPalette.focusRing
    visible: shown
    Accessible.ignored: true
}
