import QtQuick
import QtQuick.Layouts
import Tovani

// One group of a settings form: an optional header, its rows on a rounded panel, an optional footer.
ColumnLayout {
    id: section

    property string header
    property string footer
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 6

    Text {
        visible: section.header !== ""
        Layout.leftMargin: 4
        text: section.header
        color: AppPalette.dim
        font.pixelSize: 12
        font.weight: Font.DemiBold
        textFormat: Text.PlainText
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 20
        radius: 10
        color: AppPalette.panelBackground
        border.color: AppPalette.cardBorder
        border.width: 1

        ColumnLayout {
            id: body
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 10
        }
    }
    Text {
        visible: section.footer !== ""
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        text: section.footer
        color: AppPalette.dim
        font.pixelSize: 11
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
}
