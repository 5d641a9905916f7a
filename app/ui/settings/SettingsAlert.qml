import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// A settings alert: title, optional message, and one or two buttons. Either button closes it;
// `confirmed` follows the confirm button. Without `cancelText` it has the confirm button only.
// Escape closes it as its cancelling button does (its only button, when alone). A stock Popup:
// the settings window loads Qt Quick Controls anyway, and the popup brings the window
// overlay's modality and dimming; its buttons are the app's.
Popup {
    id: alert

    property string title
    property string message
    property string confirmText
    property string cancelText
    property bool destructive: false

    signal confirmed()

    // What had the focus before the alert opened; it gets it back when the alert closes.
    property Item opener: null
    onAboutToShow: opener = content.Window.activeFocusItem
    onClosed: {
        const back = opener;
        opener = null;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus(Qt.OtherFocusReason);
    }

    parent: Overlay.overlay
    modal: true
    dim: true
    // The app's scrim, as under every other modal layer: the style's own grey lightens a dark
    // card, and the alert's edge would no longer stand out of it.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, AppPalette.scrimOpacity)
    }
    // The popup takes the keys while open, so Escape reaches it.
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: 300
    padding: Theme.space5XL

    background: Rectangle {
        radius: Theme.radiusDialog
        color: AppPalette.panelBackground
        border.color: AppPalette.sheetEdge
    }

    contentItem: ColumnLayout {
        id: content
        // Tests and tools find the popup by its name through its item.
        objectName: alert.objectName + "Content"
        spacing: Theme.spaceL

        AppText {
            Layout.fillWidth: true
            text: alert.title
            font.pixelSize: Theme.textHeadline
            font.bold: true
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        AppText {
            visible: alert.message !== ""
            Layout.fillWidth: true
            text: alert.message
            color: AppPalette.dim
            font.pixelSize: Theme.textFootnote
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        PrimaryButtonStyle {
            objectName: alert.objectName + "Confirm"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceS
            text: alert.confirmText
            tint: alert.destructive ? AppPalette.danger : AppPalette.mint
            onClicked: {
                alert.close();
                alert.confirmed();
            }
        }
        SecondaryButtonStyle {
            objectName: alert.objectName + "Cancel"
            visible: alert.cancelText !== ""
            Layout.fillWidth: true
            text: alert.cancelText
            onClicked: alert.close()
        }
    }
}
