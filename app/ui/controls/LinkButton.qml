import QtQuick
import Tovani

// A plain text button with an optional leading symbol, in the dim colour unless given another.
// Disabled, it fades as the other buttons do.
ButtonBase {
    id: link

    property string symbol
    property real fontSize: Theme.textFootnote
    property color color: AppPalette.dim

    opacity: enabled ? 1.0 : 0.45
    cursorShape: Qt.PointingHandCursor

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight + 4

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: Theme.spaceXS
            Symbol {
                visible: link.symbol !== ""
                name: link.symbol
                size: link.fontSize + 2
                color: link.color
                anchors.verticalCenter: parent.verticalCenter
            }
            AppText {
                text: link.text
                color: link.color
                font.pixelSize: link.fontSize
                font.underline: link.hovered
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
