import QtQuick
import Tovani

// The outlined button on the panel colour; it fills the width it is given.
ButtonBase {
    id: control

    font.pixelSize: Theme.textButton
    font.weight: Font.Medium
    topPadding: Theme.spaceL
    bottomPadding: Theme.spaceL
    leftPadding: Theme.spaceM
    rightPadding: Theme.spaceM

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
        border.color: AppPalette.cardBorder
        border.width: 1
    }
}
