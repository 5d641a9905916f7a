import QtQuick
import QtQuick.Window
import Tovani

// The filled button: a label in the colour that reads on `tint`; it fills the width it is given.
ButtonBase {
    id: control

    property color tint: AppPalette.mint
    // A Material symbol before the text, or a white spinner while `busy`.
    property string symbol: ""
    property bool busy: false
    readonly property color labelColor: enabled ? AppPalette.onColor(tint)
                                                : AppPalette.onDisabledColor(tint)

    font.pixelSize: Theme.textButton
    font.weight: Font.DemiBold
    topPadding: 11
    bottomPadding: 11
    focusRadius: Theme.radiusButton

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: Theme.spaceS

            Spinner {
                visible: control.busy
                running: control.busy && control.Window.window !== null
                         && control.Window.window.visible
                width: 16
                height: 16
                color: control.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Symbol {
                visible: !control.busy && control.symbol !== ""
                name: control.symbol
                size: 16
                color: control.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
            AppText {
                text: control.text
                font: control.font
                color: control.labelColor
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: Theme.radiusButton
        color: Qt.rgba(control.tint.r, control.tint.g, control.tint.b,
                       !control.enabled ? AppPalette.disabledFillOpacity : control.down ? 0.8 : 1.0)
    }
}
