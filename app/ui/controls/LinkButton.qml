import QtQuick
import Tovani

// A plain text button with a leading symbol, in the dim colour.
ButtonBase {
    id: link

    property string symbol
    property real fontSize: Theme.textFootnote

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
                color: AppPalette.dim
                anchors.verticalCenter: parent.verticalCenter
            }
            AppText {
                text: link.text
                color: AppPalette.dim
                font.pixelSize: link.fontSize
                font.underline: link.hovered
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
