import QtQuick
import Tovani

// The outlined button on the panel colour; it fills the width it is given.
ButtonBase {
    id: control

    font.pixelSize: 14
    font.weight: Font.Medium
    topPadding: 10
    bottomPadding: 10
    leftPadding: 8
    rightPadding: 8

    contentItem: Text {
        text: control.text
        font: control.font
        color: AppPalette.ink
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 12
        color: Qt.rgba(AppPalette.panelBackground.r, AppPalette.panelBackground.g,
                       AppPalette.panelBackground.b, control.down ? 0.7 : 1.0)
        border.color: AppPalette.cardBorder
        border.width: 1
    }
}
