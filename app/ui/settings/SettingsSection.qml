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
    spacing: Theme.spaceS

    AppText {
        visible: section.header !== ""
        Layout.leftMargin: Theme.spaceXS
        text: section.header
        color: AppPalette.dim
        font.pixelSize: Theme.textFootnote
        font.weight: Font.DemiBold
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 2 * Theme.spaceL
        radius: Theme.radiusSection
        color: AppPalette.panelBackground
        border.color: AppPalette.cardBorder
        border.width: 1

        ColumnLayout {
            id: body
            x: Theme.space2XL
            y: Theme.spaceL
            width: parent.width - 2 * Theme.space2XL
            spacing: Theme.spaceL
        }
    }
    AppText {
        visible: section.footer !== ""
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spaceXS
        Layout.rightMargin: Theme.spaceXS
        text: section.footer
        color: AppPalette.dim
        font.pixelSize: Theme.textCaption
        wrapMode: Text.WordWrap
    }
}
