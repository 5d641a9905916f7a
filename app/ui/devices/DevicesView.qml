import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The devices sheet: the account's devices with its device limit, and
// removal after a confirmation; removing this computer signs out. It asks
// to close with closeRequested(); the root view closes the sheet (also on
// Escape), which clears Core.showDevices.
Item {
    id: view
    objectName: "devicesView"

    signal closeRequested()

    implicitWidth: 400
    implicitHeight: 460

    DevicesSheet {
        id: sheet
        objectName: "devicesSheetState"
        core: Core
        onCloseRequested: view.closeRequested()
    }
    Component.onCompleted: sheet.startLoad()

    // A removal confirmed from the keyboard reloads the list without the removed row: the focus
    // goes to the remove button now in its place, else the last one, else the close button.
    property int refocusRow: -1

    function rowOf(button) {
        for (let i = 0; i < rows.count; ++i) {
            if (rows.itemAt(i).removeButton === button)
                return i;
        }
        return -1;
    }
    function refocus() {
        const row = Math.min(refocusRow, rows.count - 1);
        refocusRow = -1;
        (row >= 0 ? rows.itemAt(row).removeButton : header.closeButton)
                .forceActiveFocus(Qt.OtherFocusReason);
    }
    Connections {
        target: sheet
        function onListChanged() {
            if (view.refocusRow >= 0)
                Qt.callLater(view.refocus);
        }
    }

    // The edge keeps the sheet apart from the dimmed window it lies on.
    Rectangle {
        objectName: "devicesBackground"
        anchors.fill: parent
        radius: Theme.radiusCard
        color: AppPalette.windowBackground
        border.color: AppPalette.sheetEdge
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.space5XL
        spacing: Theme.spaceXL

        SheetHeader {
            id: header
            Layout.fillWidth: true
            title: Strings.localized("devicesLabel")
            // Escape is the topmost layer's: the removal dialog's, or the alert's over the sheet.
            escapeEnabled: !sheet.confirming && Core.alertKind === Core.NoAlert
            onClose: view.closeRequested()
        }

        AppText {
            objectName: "devicesLimit"
            visible: sheet.hasList
            text: Strings.localized("devicesAllowed", { limit: String(sheet.limit) })
            color: AppPalette.dim
            font.pixelSize: Theme.textFootnote
        }

        ScrollView {
            objectName: "devicesList"
            visible: sheet.hasList
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            Column {
                width: parent.width
                spacing: Theme.spaceM

                Repeater {
                    id: rows
                    model: sheet.devices
                    Card {
                        readonly property Item removeButton: removeButton
                        objectName: "deviceRow" + index
                        width: parent.width
                        padding: Theme.spaceXL

                        RowLayout {
                            anchors.fill: parent
                            spacing: Theme.spaceL

                            Symbol {
                                Layout.preferredWidth: 26
                                name: modelData.icon
                                size: 22
                                color: AppPalette.mint
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: Theme.space2XS
                                AppText {
                                    objectName: "deviceTitle"
                                    Layout.fillWidth: true
                                    text: modelData.title
                                    font.weight: Font.Medium
                                    elide: Text.ElideRight
                                }
                                Row {
                                    spacing: Theme.spaceS
                                    AppText {
                                        objectName: "deviceThis"
                                        visible: modelData.current
                                        text: Strings.localized("deviceThis")
                                        color: AppPalette.mintDark
                                        font.pixelSize: Theme.textCaption
                                    }
                                    AppText {
                                        objectName: "deviceStatus"
                                        text: Strings.localized(modelData.active ? "deviceActive"
                                                                                 : "deviceInactive")
                                        color: modelData.active ? AppPalette.dim : AppPalette.danger
                                        font.pixelSize: Theme.textCaption
                                    }
                                    AppText {
                                        objectName: "deviceCreated"
                                        visible: modelData.created !== ""
                                        text: modelData.created
                                        color: AppPalette.dim
                                        font.pixelSize: Theme.textCaption
                                    }
                                }
                            }
                            // The stock tooltip, which the window overlay shows above the
                            // list's clipping.
                            ButtonBase {
                                id: removeButton
                                objectName: "deviceRemoveButton" + index
                                implicitWidth: 24
                                implicitHeight: 24
                                focusRadius: 12
                                text: Strings.localized("remove")
                                ToolTip.visible: hovered
                                ToolTip.text: removeButton.text
                                onClicked: sheet.askRemove(modelData.id)
                                contentItem: Symbol {
                                    name: "delete"
                                    size: 18
                                    color: AppPalette.dim
                                }
                            }
                        }
                    }
                }

                Text {
                    objectName: "devicesEmpty"
                    visible: sheet.devices.length === 0
                    width: parent.width
                    padding: Theme.spaceL
                    text: Strings.localized("devicesEmpty")
                    color: AppPalette.dim
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                }
            }
        }

        Item {
            visible: !sheet.hasList && sheet.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            Spinner {
                objectName: "devicesProgress"
                anchors.centerIn: parent
                color: AppPalette.ink
                running: parent.visible
            }
        }

        Item {
            visible: !sheet.hasList && !sheet.loading && sheet.failed
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                width: parent.width
                spacing: Theme.spaceM
                Text {
                    objectName: "devicesError"
                    width: parent.width
                    text: Strings.localized("devicesError")
                    color: AppPalette.dim
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                }
                SecondaryButtonStyle {
                    objectName: "devicesRetryButton"
                    width: parent.width
                    text: Strings.localized("devicesRetry")
                    onClicked: sheet.startLoad()
                }
            }
        }
    }

    // Open exactly while a removal awaits confirmation; Escape answers it with "Cancel". A stock
    // Popup: the sheet has loaded Qt Quick Controls for its list already, and the popup brings
    // the window overlay's modality and dimming; its buttons are the app's.
    Popup {
        id: confirmation
        objectName: "deviceRemoveDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        padding: Theme.space5XL
        modal: true
        dim: true
        // The app's scrim, as under the sheet: the style's own grey lightens the dark sheet.
        Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, AppPalette.scrimOpacity)
        }
        visible: sheet.confirming
        // The popup takes the keys while open, so Escape reaches it.
        focus: true
        closePolicy: Popup.CloseOnEscape
        // The remove button that opened it gets the focus back, while it is still there.
        property Item opener: null
        onAboutToShow: opener = confirmationContent.Window.activeFocusItem
        onClosed: {
            sheet.cancelRemove();
            const back = opener;
            opener = null;
            if (back && back.visible && back.enabled)
                back.forceActiveFocus(Qt.OtherFocusReason);
        }

        background: Rectangle {
            radius: Theme.radiusDialog
            color: AppPalette.panelBackground
            border.color: AppPalette.sheetEdge
        }

        contentItem: ColumnLayout {
            id: confirmationContent
            spacing: Theme.spaceL
            AppText {
                objectName: "deviceRemoveTitle"
                Layout.fillWidth: true
                text: Strings.localized("deviceRemoveTitle")
                font.pixelSize: Theme.textHeadline
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            AppText {
                objectName: "deviceRemoveMessage"
                Layout.fillWidth: true
                text: Strings.localized(sheet.confirmingCurrent ? "deviceRemoveCurrentBody"
                                                                : "deviceRemoveBody")
                color: AppPalette.dim
                font.pixelSize: Theme.textFootnote
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            PrimaryButtonStyle {
                objectName: "deviceRemoveConfirmButton"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceS
                text: Strings.localized("remove")
                tint: AppPalette.danger
                onClicked: {
                    view.refocusRow = view.rowOf(confirmation.opener);
                    sheet.confirmRemove();
                }
            }
            SecondaryButtonStyle {
                objectName: "deviceRemoveCancelButton"
                Layout.fillWidth: true
                text: Strings.localized("cancel")
                onClicked: sheet.cancelRemove()
            }
        }
    }
}
