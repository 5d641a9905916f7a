import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The account settings tab: who is signed in and how, the account's id to copy, the devices,
// and signing out or deleting the account, each after a confirmation.
SettingsForm {
    id: account
    objectName: "accountSettings"

    property bool confirmLogout: false
    property bool confirmDelete: false
    property bool deleteFailed: false
    // One of the tab's alerts is up: the window's keys are its.
    readonly property bool alertOpen: logoutAlert.visible || deleteAlert.visible
                                      || deleteFailedAlert.visible

    // The stored sign-in method as shown; fixed names, not translated.
    function methodLabel(method) {
        if (method === "apple")
            return "Apple";
        if (method === "google")
            return "Google";
        return "E-mail";
    }

    onConfirmLogoutChanged: confirmLogout ? logoutAlert.open() : logoutAlert.close()
    onConfirmDeleteChanged: confirmDelete ? deleteAlert.open() : deleteAlert.close()
    onDeleteFailedChanged: deleteFailed ? deleteFailedAlert.open() : deleteFailedAlert.close()

    Connections {
        target: Core
        function onDeleteAccountFinished(deleted) {
            account.deleteFailed = !deleted;
        }
    }

    AppText {
        objectName: "notSignedInText"
        visible: !Core.isSignedIn
        text: Strings.localized("macNotSignedIn")
        color: AppPalette.dim
    }

    SettingsSection {
        visible: Core.isSignedIn

        LabeledRow {
            objectName: "accountMethodRow"
            title: Strings.localized("loggedInVia", { method: account.methodLabel(Core.signInMethod) })
            value: Core.sessionEmail
        }
        LabeledRow {
            objectName: "accountIdRow"
            title: Strings.localized("ID")
            value: Core.accountId
            selectable: true
        }
    }

    SettingsSection {
        visible: Core.isSignedIn

        SettingsButton {
            objectName: "accountDevicesButton"
            text: Strings.localized("devicesLabel")
            onClicked: {
                Core.openMainWindow();
                Core.showDevices = true;
            }
        }
    }

    SettingsSection {
        visible: Core.isSignedIn

        SettingsButton {
            objectName: "logoutButton"
            text: Strings.localized("logout")
            onClicked: account.confirmLogout = true
        }
        SettingsButton {
            objectName: "deleteAccountButton"
            text: Strings.localized("deleteAccount")
            textColor: AppPalette.danger
            onClicked: account.confirmDelete = true
        }
    }

    SettingsAlert {
        id: logoutAlert
        objectName: "logoutAlert"
        title: Strings.localized("logoutTitle")
        message: Strings.localized("logoutBody")
        confirmText: Strings.localized("logout")
        cancelText: Strings.localized("cancel")
        destructive: true
        onClosed: account.confirmLogout = false
        onConfirmed: Core.startSignOut()
    }
    SettingsAlert {
        id: deleteAlert
        objectName: "deleteAlert"
        title: Strings.localized("deleteAccountTitle")
        message: Strings.localized("deleteAccountBody")
        confirmText: Strings.localized("deleteAccount")
        cancelText: Strings.localized("cancel")
        destructive: true
        onClosed: account.confirmDelete = false
        onConfirmed: Core.startDeleteAccount()
    }
    SettingsAlert {
        id: deleteFailedAlert
        objectName: "deleteFailedAlert"
        title: Strings.localized("deleteAccountFailed")
        confirmText: Strings.localized("ok")
        onClosed: account.deleteFailed = false
    }

    // A title at the leading edge and its value at the trailing edge, on one line.
    component LabeledRow: Item {
        id: labeled
        property string title
        property string value
        property bool selectable: false
        Layout.fillWidth: true
        implicitHeight: Math.max(titleText.implicitHeight, valueText.implicitHeight)

        AppText {
            id: titleText
            objectName: labeled.objectName + "Title"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, labeled.width * 0.6)
            text: labeled.title
            elide: Text.ElideRight
        }
        TextEdit {
            id: valueText
            objectName: labeled.objectName + "Value"
            anchors.left: titleText.right
            anchors.leftMargin: Theme.spaceXL
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: labeled.value
            color: AppPalette.dim
            font.pixelSize: Theme.textBody
            horizontalAlignment: Text.AlignRight
            readOnly: true
            selectByMouse: labeled.selectable
            selectionColor: AppPalette.mint
            textFormat: TextEdit.PlainText
            clip: true
        }
    }

    // A plain button row with its title at the leading edge.
    component SettingsButton: ButtonBase {
        id: button
        property color textColor: AppPalette.ink
        Layout.fillWidth: true
        implicitHeight: 24
        contentItem: AppText {
            text: button.text
            color: button.textColor
            opacity: button.down ? 0.6 : 1
            font.underline: button.hovered
            verticalAlignment: Text.AlignVCenter
        }
    }
}
