import QtQuick
import Tovani

// One figure of the home view's statistics row with its caption and symbol.
Column {
    property string value
    property string caption
    property string symbol

    spacing: 2

    Text {
        objectName: "statValue"
        anchors.horizontalCenter: parent.horizontalCenter
        text: parent.value
        color: AppPalette.ink
        font.pixelSize: 17
        font.weight: Font.DemiBold
        textFormat: Text.PlainText
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4
        Symbol {
            name: parent.parent.symbol
            size: 12
            color: AppPalette.dim
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: parent.parent.caption
            color: AppPalette.dim
            font.pixelSize: 11
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
