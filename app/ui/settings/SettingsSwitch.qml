import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// A switch row: title (and an optional hint below it) at the leading edge, the switch at the
// trailing edge. It shows `checked` as given and never flips itself: `clicked` asks for the change.
// Space or Return presses it, and a ring round the switch shows the keyboard's focus.
Switch {
    id: control

    property string hint

    Layout.fillWidth: true
    checkable: false
    padding: 0
    spacing: Theme.spaceXL
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    indicator: Rectangle {
        x: control.width - width
        y: (control.height - height) / 2
        implicitWidth: 36
        implicitHeight: 20
        radius: height / 2
        color: control.checked ? AppPalette.mint : AppPalette.neutralLight
        border.color: control.checked ? AppPalette.mint : AppPalette.controlBorder

        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 16
            height: 16
            radius: width / 2
            color: "white"
            border.color: AppPalette.cardBorder
        }
        FocusRing {
            shown: control.visualFocus
            cornerRadius: parent.radius
        }
    }

    contentItem: ColumnLayout {
        spacing: Theme.space2XS

        AppText {
            Layout.fillWidth: true
            Layout.rightMargin: control.indicator.width + control.spacing
            text: control.text
            wrapMode: Text.WordWrap
        }
        AppText {
            visible: control.hint !== ""
            Layout.fillWidth: true
            Layout.rightMargin: control.indicator.width + control.spacing
            text: control.hint
            color: AppPalette.dim
            font.pixelSize: Theme.textCaption
            wrapMode: Text.WordWrap
        }
    }
}
