import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Tovani

// The signed-in main window: header, mascot of the phase, status, the
// connect button, speed and session time, and the devices and support links.
Item {
    id: home
    objectName: "homeView"

    // The phase table: mascot, title key and subtitle for each phase.
    readonly property var mascots: ["pet_sleep", "pet_dig", "pet_shield", "pet_wave"]
    readonly property var titleKeys: ["bannerUnsafeTitle", "petConnecting", "statusProtected",
                                      "petDisconnecting"]
    // Down with the kill switch holding: blocked, not exposed.
    readonly property bool blocked: Core.phase === Core.Disconnected && Core.killSwitchHolds
    readonly property string statusTitle: Strings.localized(blocked ? "blockedTitle"
                                                                    : titleKeys[Core.phase])
    readonly property string statusSubtitle: blocked ? Strings.localized("blockedSub")
                                                     : subtitle(Core.phase, Core.usingSavedRoute,
                                                                Core.exitGeo, Core.homeGeo)
    // Space, Return and the like belong to an alert or sheet while one is up.
    property bool keysBlocked: false
    property date now: new Date()

    function place(geo) {
        return geo.city !== "" ? geo.city : geo.country;
    }

    function subtitle(phase, savedRoute, exitGeo, homeGeo) {
        switch (phase) {
        case Core.Connecting:
            return Strings.localized("petConnectingSub");
        case Core.Disconnecting:
            return Strings.localized("petDisconnectingSub");
        case Core.Connected:
            if (savedRoute)
                return Strings.localized("petUsingSavedRoute");
            if (exitGeo && (exitGeo.city !== "" || exitGeo.country !== ""))
                return Strings.localized("petViaPrefix") + Format.placeFlag(exitGeo.countryCode)
                        + " " + place(exitGeo);
            return Strings.localized("resolvingServer");
        }
        if (homeGeo && (homeGeo.city !== "" || homeGeo.country !== ""))
            return Strings.localized("petExposedPrefix") + place(homeGeo);
        return Strings.localized("petExposedPrefix") + Strings.localized("detecting");
    }

    implicitWidth: 420
    implicitHeight: 640

    Shortcut {
        sequences: ["Space"]
        enabled: home.visible && !home.keysBlocked && Core.phase !== Core.Disconnecting
        onActivated: Core.togglePhase()
    }

    // Ticks only while a session time is shown.
    Timer {
        interval: 1000
        repeat: true
        running: Core.connectedAt !== null && home.visible && home.Window.window !== null
                 && home.Window.window.visible
        triggeredOnStart: true
        onTriggered: home.now = new Date()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            z: 1
            Layout.fillWidth: true
            Layout.leftMargin: Theme.space4XL
            Layout.rightMargin: Theme.space4XL
            Layout.topMargin: 28
            Layout.bottomMargin: Theme.spaceM
            spacing: Theme.spaceL

            Symbol {
                name: "security"
                size: 18
                color: AppPalette.mint
            }
            AppText {
                text: Strings.localized("Tovani")
                font.pixelSize: Theme.textHeadline
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ButtonBase {
                id: settingsButton
                objectName: "settingsButton"
                implicitWidth: 28
                implicitHeight: 28
                focusRadius: 14
                contentItem: Symbol {
                    name: "settings"
                    size: 18
                    color: AppPalette.dim
                }
                onClicked: Core.openSettings()

                HoverHint {
                    objectName: "settingsHint"
                    hovered: settingsButton.hovered
                    text: Strings.localized("petSettingsTitle")
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 176
            gradient: WindowBackgroundGradient {}

            PhaseMascot {
                objectName: "homeMascot"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Theme.spaceS
                size: 138
                name: home.mascots[Core.phase]
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceL
            Layout.leftMargin: Theme.space4XL
            Layout.rightMargin: Theme.space4XL
            spacing: Theme.spaceS

            AppText {
                objectName: "statusTitle"
                Layout.alignment: Qt.AlignHCenter
                text: home.statusTitle
                color: home.blocked ? AppPalette.amber
                     : Core.phase === Core.Disconnected ? AppPalette.danger : AppPalette.ink
                font.pixelSize: Theme.textTitle
                font.bold: true
            }
            AppText {
                objectName: "statusSubtitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: home.statusSubtitle
                color: AppPalette.dim
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }

        // The button reaches 11 px beyond its circle on each side, for the pulse ring: the
        // circle keeps its 14 px from the status above and from the statistics below.
        ConnectButton {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.space2XL - 11
            phase: Core.phase
            diameter: 136
            onClicked: Core.togglePhase()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.space4XL
            Layout.rightMargin: Theme.space4XL
            Layout.topMargin: Theme.space2XL - 11
            spacing: 0

            // Faded while not connected by the value's colour, not by opacity: the captions and
            // dashes keep their contrast.
            StatCell {
                objectName: "speedCell"
                Layout.fillWidth: true
                muted: Core.phase !== Core.Connected
                value: Core.phase === Core.Connected ? Format.mbps(Core.downBps) : "\u2014"
                caption: Strings.localized("petStatMbps")
                symbol: "arrow_downward"
            }
            Rectangle {
                Layout.preferredWidth: 1
                Layout.preferredHeight: 28
                color: AppPalette.cardBorder
            }
            StatCell {
                objectName: "sessionCell"
                Layout.fillWidth: true
                muted: Core.phase !== Core.Connected
                value: Format.sessionTime(Core.connectedAt, home.now)
                caption: Strings.localized("petStatSession")
                symbol: "schedule"
            }
        }

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 12
        }

        // Why the support e-mail did not open: the desktop has no mail program.
        AppText {
            objectName: "homeLinkProblem"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.space4XL
            Layout.rightMargin: Theme.space4XL
            visible: supportLinks.problem !== ""
            text: supportLinks.problem
            color: AppPalette.danger
            font.pixelSize: Theme.textFootnote
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spaceL
            Layout.bottomMargin: Theme.space2XL
            spacing: Theme.space4XL

            LinkOpener {
                id: supportLinks
                core: Core
            }

            LinkButton {
                objectName: "devicesLink"
                text: Strings.localized("devicesLabel")
                symbol: "devices"
                onClicked: Core.showDevices = true
            }
            LinkButton {
                objectName: "supportLink"
                text: Strings.localized("support")
                symbol: "contact_support"
                onClicked: supportLinks.openSupportEmail()
            }
        }
    }
}
