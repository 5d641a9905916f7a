import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Tovani

// The tray panel: the phase at a glance, the power button, speed and
// session time while connected, and a footer to the windows and Quit.
Item {
    id: panel
    objectName: "menuBarView"

    readonly property var mascots: ["pet_sleep", "pet_dig", "pet_shield", "pet_wave"]
    readonly property var titleKeys: ["bannerUnsafeTitle", "petConnecting", "statusProtected",
                                      "petDisconnecting"]
    readonly property var captionKeys: ["petCtaConnect", "cancel", "petCtaDisconnect",
                                        "petDisconnecting"]
    readonly property bool busy: Core.phase === Core.Connecting || Core.phase === Core.Disconnecting
    // Down with the kill switch holding: blocked, not exposed.
    readonly property bool blocked: Core.phase === Core.Disconnected && Core.killSwitchHolds
    property date now: new Date()

    function subtitle(phase, exitGeo, homeGeo, blocked) {
        if (blocked)
            return Strings.localized("blockedSub");
        if (phase === Core.Connected && exitGeo) {
            const place = exitGeo.city !== "" ? exitGeo.city : exitGeo.country;
            return Format.placeFlag(exitGeo.countryCode) + " " + place + " \u00b7 " + exitGeo.ip;
        }
        if (phase === Core.Disconnected && homeGeo)
            return Strings.localized("petExposedPrefix") + homeGeo.ip;
        if (phase === Core.Connected)
            return Strings.localized("resolvingServer");
        return " ";
    }

    implicitWidth: 300
    implicitHeight: column.implicitHeight + 2 * Theme.space2XL

    Rectangle {
        anchors.fill: parent
        color: AppPalette.panelBackground
    }

    Timer {
        interval: 1000
        repeat: true
        running: Core.phase === Core.Connected && panel.visible && panel.Window.window !== null
                 && panel.Window.window.visible
        triggeredOnStart: true
        onTriggered: panel.now = new Date()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.space2XL
        spacing: Theme.spaceXL

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceL

            Rectangle {
                objectName: "panelStatusDot"
                width: 9
                height: 9
                radius: width / 2
                color: panel.blocked ? AppPalette.amber
                     : Core.phase === Core.Disconnected ? AppPalette.danger
                     : Core.phase === Core.Connected ? AppPalette.mint : AppPalette.amber
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                AppText {
                    objectName: "panelStatusTitle"
                    text: Strings.localized(panel.blocked ? "blockedTitle"
                                                          : panel.titleKeys[Core.phase])
                    font.pixelSize: Theme.textButton
                    font.weight: Font.DemiBold
                }
                AppText {
                    objectName: "panelStatusSubtitle"
                    Layout.fillWidth: true
                    text: panel.subtitle(Core.phase, Core.exitGeo, Core.homeGeo, panel.blocked)
                    color: AppPalette.dim
                    font.pixelSize: Theme.textCaption
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Image {
                objectName: "panelMascot"
                Layout.preferredWidth: 42
                Layout.preferredHeight: 42
                source: "qrc:/Tovani/assets/" + panel.mascots[Core.phase] + ".svg"
                sourceSize.width: 84
                sourceSize.height: 84
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
        }

        PrimaryButtonStyle {
            objectName: "panelPowerButton"
            Layout.fillWidth: true
            visible: Core.isSignedIn
            text: Strings.localized(panel.captionKeys[Core.phase])
            symbol: "power_settings_new"
            busy: panel.busy
            tint: Core.phase === Core.Connected ? AppPalette.dim : AppPalette.mint
            enabled: Core.phase !== Core.Disconnecting
            onClicked: Core.togglePhase()
        }

        // Tabular digits: the ticking figures keep their place.
        RowLayout {
            objectName: "panelStats"
            Layout.fillWidth: true
            visible: Core.isSignedIn && Core.phase === Core.Connected

            Symbol { name: "arrow_downward"; size: 13; color: AppPalette.dim }
            FigureText {
                objectName: "panelSpeed"
                text: Format.mbps(Core.downBps) + " " + Strings.localized("petStatMbps")
                color: AppPalette.dim
                font.pixelSize: Theme.textCaption
            }
            Item { Layout.fillWidth: true }
            Symbol { name: "schedule"; size: 13; color: AppPalette.dim }
            FigureText {
                objectName: "panelSessionTime"
                text: Format.sessionTime(Core.connectedAt, panel.now)
                color: AppPalette.dim
                font.pixelSize: Theme.textCaption
            }
        }

        PrimaryButtonStyle {
            objectName: "panelSignInButton"
            Layout.fillWidth: true
            visible: !Core.isSignedIn
            text: Strings.localized("macSignIn")
            tint: AppPalette.mint
            onClicked: Core.openMainWindow()
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: AppPalette.cardBorder
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.space2XL

            LinkButton {
                objectName: "panelOpenApp"
                text: Strings.localized("macOpenApp")
                onClicked: Core.openMainWindow()
            }
            LinkButton {
                objectName: "panelSettings"
                text: Strings.localized("petSettingsTitle")
                onClicked: Core.openSettings()
            }
            Item { Layout.fillWidth: true }
            LinkButton {
                objectName: "panelQuit"
                text: Strings.localized("macQuit")
                onClicked: Core.quit()
            }
        }
    }
}
