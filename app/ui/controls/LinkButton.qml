import QtQuick
import Tovani

// A plain text button with a leading symbol, in the dim colour.
ButtonBase {
    id: link

    property string symbol
    property real fontSize: 12

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight + 4

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Symbol {
                visible: link.symbol !== ""
                name: link.symbol
                size: link.fontSize + 2
                color: AppPalette.dim
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: link.text
                color: AppPalette.dim
                font.pixelSize: link.fontSize
                font.underline: link.hovered
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
