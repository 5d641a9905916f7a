import QtQuick
import QtQuick.Layouts
import Tovani

// Shown while the tunnel provider waits for the user's approval.
Item {
    id: banner
    objectName: "approvalBanner"

    visible: Core.needsApproval
    implicitHeight: card.implicitHeight + 28

    Rectangle {
        id: shadow
        anchors.fill: card
        anchors.topMargin: 4
        anchors.bottomMargin: -4
        radius: 16
        color: Qt.rgba(0, 0, 0, 0.12)
    }

    Rectangle {
        id: card
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 14
        implicitHeight: column.implicitHeight + 28
        radius: 16
        color: AppPalette.panelBackground
        border.color: AppPalette.amber
        border.width: 1

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 14
            spacing: 8

            RowLayout {
                spacing: 6
                Symbol { name: "extension"; size: 15; color: AppPalette.ink }
                Text {
                    objectName: "approvalTitle"
                    text: Strings.localized("macSysextTitle")
                    color: AppPalette.ink
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    textFormat: Text.PlainText
                }
            }
            Text {
                Layout.fillWidth: true
                text: Strings.localized("macSysextBody")
                color: AppPalette.dim
                font.pixelSize: 11
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
            }
            PrimaryButtonStyle {
                objectName: "approvalOpenSettings"
                visible: Core.approvalSettingsAvailable
                Layout.fillWidth: true
                text: Strings.localized("macOpenSettings")
                tint: AppPalette.mint
                onClicked: Core.openApprovalSettings()
            }
        }
    }
}
