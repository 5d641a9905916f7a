import QtQuick
import QtQuick.Layouts
import Tovani

// Shown while the tunnel provider waits for the user's approval.
Item {
    id: banner
    objectName: "approvalBanner"

    visible: Core.needsApproval
    implicitHeight: card.implicitHeight + 2 * Theme.space2XL

    // The card's shadow: black at 0.12, blurred by 12 px, 4 px down. Painted once per size:
    // the software renderer has no shader effects.
    Canvas {
        id: shadow
        objectName: "approvalShadow"

        readonly property real blur: 12
        readonly property real offset: 4
        readonly property real room: blur + offset
        // Under the card's own colour, so its antialiased edge shows no dark fringe.
        readonly property color fill: card.color

        anchors.fill: card
        anchors.margins: -room
        visible: banner.visible
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onFillChanged: requestPaint()
        onPaint: {
            const context = getContext("2d");
            context.reset();
            context.shadowColor = Qt.rgba(0, 0, 0, 0.12);
            context.shadowBlur = blur;
            context.shadowOffsetY = offset;
            context.fillStyle = fill;
            context.beginPath();
            context.roundedRect(room, room, width - 2 * room, height - 2 * room,
                                card.radius, card.radius);
            context.fill();
        }
    }

    Rectangle {
        id: card
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.space2XL
        implicitHeight: column.implicitHeight + 2 * Theme.space2XL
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
                visible: Core.approvalSettingsAvailable
                Layout.fillWidth: true
                text: Strings.localized("macOpenSettings")
                tint: AppPalette.mint
                onClicked: Core.openApprovalSettings()
            }
        }
    }
}
