import QtQuick
import Tovani

// The outlined button on the panel colour; it fills the width it is given. Disabled, it
// fades to the primary style's disabled 0.45.
ButtonBase {
    id: control

    opacity: enabled ? 1.0 : 0.45

    font.pixelSize: Theme.textButton
    font.weight: Font.Medium
    topPadding: Theme.spaceL
    bottomPadding: Theme.spaceL
    focusRadius: Theme.radiusButton

    contentItem: AppText {
        text: control.text
        font: control.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: Theme.radiusButton
        color: Qt.rgba(AppPalette.panelBackground.r, AppPalette.panelBackground.g,
                       AppPalette.panelBackground.b, control.down ? 0.7 : 1.0)
        border.color: AppPalette.controlBorder
        border.width: 1
    }
}
