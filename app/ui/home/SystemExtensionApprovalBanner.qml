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
        anchors.topMargin: Theme.spaceXS
        anchors.bottomMargin: -4
        radius: Theme.radiusCard
        color: Qt.rgba(0, 0, 0, 0.12)
    }

    Rectangle {
        id: card
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.space2XL
        implicitHeight: column.implicitHeight + 28
        radius: Theme.radiusCard
        color: AppPalette.panelBackground
        border.color: AppPalette.amber
        border.width: 1

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: Theme.space2XL
            spacing: Theme.spaceM

            RowLayout {
                spacing: Theme.spaceS
                Symbol { name: "extension"; size: 15; color: AppPalette.ink }
                AppText {
                    objectName: "approvalTitle"
                    text: Strings.localized("macSysextTitle")
                    font.weight: Font.DemiBold
                }
            }
            AppText {
                Layout.fillWidth: true
                text: Strings.localized("macSysextBody")
                color: AppPalette.dim
                font.pixelSize: Theme.textCaption
                wrapMode: Text.WordWrap
            }
            PrimaryButtonStyle {
                objectName: "approvalOpenSettings"
                Layout.fillWidth: true
                text: Strings.localized("macOpenSettings")
                tint: AppPalette.mint
                onClicked: Core.openApprovalSettings()
            }
        }
    }
}
