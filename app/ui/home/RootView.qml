import QtQuick
import QtQuick.Layouts
import Tovani

// The main window's content: a spinner until the model is ready, then the
// home view when signed in and the onboarding otherwise; the devices sheet,
// the one pending alert and the approval banner lie over it. The onboarding
// and the devices sheet load by address, so a signed-in window never loads
// the Qt Quick Controls they use.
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
            Spinner {
                anchors.centerIn: parent
                color: AppPalette.ink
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
        Loader {
            source: "../signin/OnboardingView.qml"
        }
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
    ModalLayer {
        id: devicesSheet
        objectName: "devicesSheet"
        panelWidth: 400
        panelHeight: 460
        radius: Theme.radiusCard
        onEscapePressed: close()
        onClosed: Core.showDevices = false
        Component.onCompleted: if (Core.showDevices) open()

        Loader {
            id: devicesContent
            anchors.fill: parent
            active: devicesSheet.visible
            source: "../devices/DevicesView.qml"
        }
        Connections {
            target: devicesContent.item
            function onCloseRequested() {
                devicesSheet.close();
            }
        }
    }

    // The pending alert; each button closes it (clearing Core.alert) before its action runs.
    ModalLayer {
        id: alertPopup
        panelWidth: 300
        panelHeight: alertContent.implicitHeight + 2 * padding
        padding: Theme.space5XL
        Component.onCompleted: if (Core.alertKind !== Core.NoAlert) open()
        onEscapePressed: choose(spec.escape !== undefined ? spec.escape
                                : spec.secondary ? spec.secondary.action : spec.primary.action)

        readonly property var spec: root.alertSpec(Core.alertKind, Core.alertLimit,
                                                   Core.alertNetwork, Core.alertText,
                                                   Core.alertCommand)

        function choose(action) {
            Core.dismissAlert();
            if (action === "retry")
                Core.startConnect();
            else if (action === "devices")
                Core.showDevices = true;
            else if (action === "alwaysOnOff")
                Core.startSetAlwaysOn(false);
        }

        ColumnLayout {
            id: alertContent
            objectName: "alertDialog"
            width: parent.width
            spacing: Theme.spaceL

            AppText {
                objectName: "alertTitle"
                Layout.fillWidth: true
                text: alertPopup.spec.title
                font.pixelSize: Theme.textHeadline
                font.bold: true
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            AppText {
                objectName: "alertMessage"
                Layout.fillWidth: true
                text: alertPopup.spec.message
                color: AppPalette.dim
                font.pixelSize: Theme.textFootnote
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            PrimaryButtonStyle {
                objectName: "alertPrimaryButton"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceS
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
            SecondaryButtonStyle {
                objectName: "alertTertiaryButton"
                Layout.fillWidth: true
                visible: alertPopup.spec.tertiary !== undefined
                text: alertPopup.spec.tertiary !== undefined ? alertPopup.spec.tertiary.text : ""
                onClicked: alertPopup.choose(alertPopup.spec.tertiary.action)
            }
        }
    }

    // Whose tunnel holds the computer, and whether it still runs, as the refusal names them.
    function refusedBodyKey() {
        const holder = Core.alertSameUser ? "Own" : Core.alertUserId >= 0 ? "OtherUser" : "Other";
        return "refused" + holder + (Core.alertLive ? "LiveBody" : "EndedBody");
    }

    // Title, message and buttons of each alert; `action` names what a button does beyond closing.
    function alertSpec(kind, limit, network, text, command) {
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
                message: Core.approvalProblem || Strings.localized("macSysextDeniedBody"),
                primary: button("ok", ""),
                secondary: null
            };
        case Core.LeftBehind:
            return {
                title: Strings.localized("leftBehindTitle"),
                message: Strings.localized("leftBehindReconnectBody"),
                primary: button("leftBehindConnect", "retry"),
                secondary: button("notNow", "")
            };
        case Core.KillSwitchHolds:
            return {
                title: Strings.localized("killSwitchTitle"),
                message: Strings.localized("killSwitchBody"),
                primary: button("petCtaConnect", "retry"),
                secondary: button("killSwitchTurnOff", "alwaysOnOff"),
                tertiary: button("notNow", ""),
                escape: ""
            };
        case Core.LeftBehindAdministrator:
            return {
                title: Strings.localized("leftBehindTitle"),
                message: Strings.localized("leftBehindAdministratorBody", { command: command }),
                primary: button("ok", ""),
                secondary: null
            };
        case Core.Refused:
            return {
                title: Strings.localized("refusedTitle"),
                message: Strings.localized(refusedBodyKey(),
                                           { user: String(Core.alertUserId), command: command }),
                primary: button("ok", ""),
                secondary: null
            };
        }
        return { title: "", message: "", primary: button("ok", ""), secondary: null };
    }
}
