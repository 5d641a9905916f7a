import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The main window's content: a spinner until the model is ready, then the
// home view when signed in and the onboarding otherwise; the devices sheet,
// the one pending alert and the approval banner lie over it.
Item {
    id: root
    objectName: "rootView"

    // An alert or the devices sheet is up: the window's keys are theirs.
    readonly property bool covered: Core.alertKind !== Core.NoAlert || Core.showDevices

    width: 420
    height: 640

    Rectangle {
        anchors.fill: parent
        color: AppPalette.windowBackground
    }

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        sourceComponent: !Core.ready ? progressContent
                                     : Core.isSignedIn ? homeContent : onboardingContent
    }

    Component {
        id: progressContent
        Item {
            objectName: "rootProgress"
            BusyIndicator {
                anchors.centerIn: parent
                running: true
                palette.dark: AppPalette.ink
            }
        }
    }
    Component {
        id: homeContent
        HomeView {
            keysBlocked: root.covered
        }
    }
    Component {
        id: onboardingContent
        OnboardingView {}
    }

    SystemExtensionApprovalBanner {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 1
    }

    Connections {
        target: Core
        function onShowDevicesChanged() {
            if (Core.showDevices)
                devicesSheet.open();
            else
                devicesSheet.close();
        }
        function onAlertChanged() {
            if (Core.alertKind !== Core.NoAlert)
                alertPopup.open();
            else
                alertPopup.close();
        }
    }

    // The devices sheet follows Core.showDevices; however it closes, the flag goes back to false.
    Popup {
        id: devicesSheet
        parent: Overlay.overlay
        modal: true
        dim: true
        closePolicy: Popup.CloseOnEscape
        x: 16
        y: 16
        width: root.width - 32
        height: root.height - 32
        padding: 0
        focus: true
        onClosed: Core.showDevices = false
        Component.onCompleted: if (Core.showDevices) open()

        background: Rectangle {
            radius: 16
            color: AppPalette.panelBackground
            border.color: AppPalette.cardBorder
        }
        contentItem: Loader {
            active: devicesSheet.visible
            sourceComponent: DevicesView {
                onCloseRequested: devicesSheet.close()
            }
        }
    }

    // The pending alert; each button closes it (clearing Core.alert) before its action runs.
    Popup {
        id: alertPopup
        parent: Overlay.overlay
        modal: true
        dim: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: 300
        padding: 20
        focus: true
        Component.onCompleted: if (Core.alertKind !== Core.NoAlert) open()

        readonly property var spec: root.alertSpec(Core.alertKind, Core.alertLimit,
                                                   Core.alertNetwork, Core.alertText)

        function choose(action) {
            Core.dismissAlert();
            if (action === "retry")
                Core.startConnect();
            else if (action === "devices")
                Core.showDevices = true;
        }

        background: Rectangle {
            radius: 14
            color: AppPalette.panelBackground
            border.color: AppPalette.cardBorder
        }

        contentItem: ColumnLayout {
            objectName: "alertDialog"
            spacing: 10
            Keys.onEscapePressed: alertPopup.choose(alertPopup.spec.secondary
                                                    ? alertPopup.spec.secondary.action
                                                    : alertPopup.spec.primary.action)

            Text {
                objectName: "alertTitle"
                Layout.fillWidth: true
                text: alertPopup.spec.title
                color: AppPalette.ink
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
            }
            Text {
                objectName: "alertMessage"
                Layout.fillWidth: true
                text: alertPopup.spec.message
                color: AppPalette.dim
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
            }
            PrimaryButtonStyle {
                objectName: "alertPrimaryButton"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: alertPopup.spec.primary.text
                tint: AppPalette.mint
                onClicked: alertPopup.choose(alertPopup.spec.primary.action)
            }
            SecondaryButtonStyle {
                objectName: "alertSecondaryButton"
                Layout.fillWidth: true
                visible: alertPopup.spec.secondary !== null
                text: alertPopup.spec.secondary ? alertPopup.spec.secondary.text : ""
                onClicked: alertPopup.choose(alertPopup.spec.secondary.action)
            }
        }
    }

    // Title, message and buttons of each alert; `action` names what a button does beyond closing.
    function alertSpec(kind, limit, network, text) {
        const button = (key, action) => ({ text: Strings.localized(key), action: action });
        switch (kind) {
        case Core.DeviceLimit:
            return {
                title: Strings.localized("deviceLimitTitle"),
                message: Strings.localized("deviceLimitBlockedBody", { limit: String(limit) }),
                primary: button("manageDevices", "devices"),
                secondary: button("notNow", "")
            };
        case Core.ConnectFailed:
            return {
                title: Strings.localized("connectFailed"),
                message: Strings.localized(network ? "connectFailedNetwork" : "macConnectFailedBody"),
                primary: button("macTryAgain", "retry"),
                secondary: button("cancel", "")
            };
        case Core.Message:
            return {
                title: Strings.localized("connectFailed"),
                message: text,
                primary: button("ok", ""),
                secondary: null
            };
        case Core.SessionExpired:
            return {
                title: Strings.localized("sessionExpiredTitle"),
                message: Strings.localized("sessionExpiredBody"),
                primary: button("ok", ""),
                secondary: null
            };
        case Core.VpnPermission:
            return {
                title: Strings.localized("vpnPermissionNeeded"),
                message: Strings.localized("macSysextDeniedBody"),
                primary: button("ok", ""),
                secondary: null
            };
        }
        return { title: "", message: "", primary: button("ok", ""), secondary: null };
    }
}
