import QtQuick
import QtQuick.Layouts
import Tovani

// A sheet's title row with its close button.
RowLayout {
    id: header

    property string title
    // Escape presses the close button while this is on (off while a dialog
    // of the sheet has the keys).
    property bool escapeEnabled: true
    readonly property Item closeButton: closeButton
    signal close()

    AppText {
        objectName: "sheetTitle"
        text: header.title
        font.pixelSize: Theme.textTitle3
        font.bold: true
    }
    Item { Layout.fillWidth: true }
    ButtonBase {
        id: closeButton
        objectName: "sheetCloseButton"
        implicitWidth: 24
        implicitHeight: 24
        focusRadius: 12
        onClicked: header.close()
        Shortcut {
            sequence: StandardKey.Cancel
            enabled: header.escapeEnabled && header.visible
            onActivated: header.close()
        }
        contentItem: Symbol {
            name: "cancel"
            size: 20
            color: AppPalette.dim
        }
    }
}
