import QtQuick
import QtQuick.Window
import Tovani

// The big round connect button: its fill, ring and caption show the phase;
// it pulses while connecting and is disabled while disconnecting.
ButtonBase {
    id: button
    objectName: "connectButton"

    property int phase: Core.Disconnected
    property real diameter: 136

    readonly property bool busy: phase === Core.Connecting || phase === Core.Disconnecting
    readonly property color contentColor: phase === Core.Disconnected ? AppPalette.onColor(AppPalette.mintGradientBottom) : AppPalette.ink

    function label(forPhase) {
        switch (forPhase) {
        case Core.Connecting:
            return Strings.localized("cancel");
        case Core.Connected:
            return Strings.localized("petCtaDisconnect");
        case Core.Disconnecting:
            return Strings.localized("petDisconnecting");
        }
        return Strings.localized("petCtaConnect");
    }

    implicitWidth: diameter + 22
    implicitHeight: diameter + 22
    // The ring hugs the circle, inside the room the pulse takes.
    focusInset: 11
    focusRadius: diameter / 2
    enabled: phase !== Core.Disconnecting
    text: label(phase)
    Accessible.name: text

    // Clicks count only inside the circle.
    containmentMask: QtObject {
        function contains(point: point): bool {
            const dx = point.x - button.width / 2;
            const dy = point.y - button.height / 2;
            return dx * dx + dy * dy <= (button.diameter / 2) * (button.diameter / 2);
        }
    }

    background: Item {
        Rectangle {
            id: pulseRing
            objectName: "connectPulse"
            visible: button.phase === Core.Connecting
            anchors.centerIn: parent
            width: button.diameter + 22
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 10
            border.color: Qt.rgba(AppPalette.mint.r, AppPalette.mint.g, AppPalette.mint.b, 0.35)

            ParallelAnimation {
                running: pulseRing.visible && button.Window.window !== null
                         && button.Window.window.visible
                loops: Animation.Infinite
                ScaleAnimator { target: pulseRing; from: 0.96; to: 1.08; duration: 1300; easing.type: Easing.OutQuad }
                OpacityAnimator { target: pulseRing; from: 1; to: 0; duration: 1300; easing.type: Easing.OutQuad }
            }
        }

        // The shadow: the phase's colour at 0.18, 8 px down, softened by two rings.
        Repeater {
            model: 3
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: 8
                width: button.diameter + 4 + index * 6
                height: width
                radius: width / 2
                readonly property color base: button.phase === Core.Disconnected ? AppPalette.mint : "black"
                color: Qt.rgba(base.r, base.g, base.b, 0.18 / (index + 2))
            }
        }

        Rectangle {
            objectName: "connectCircle"
            anchors.centerIn: parent
            width: button.diameter
            height: button.diameter
            radius: width / 2
            color: AppPalette.neutralLight
            gradient: button.phase === Core.Disconnected ? mint : null
            border.width: button.phase === Core.Connected ? 3 : 0
            border.color: Qt.rgba(AppPalette.mint.r, AppPalette.mint.g, AppPalette.mint.b, 0.6)
            opacity: button.down ? 0.9 : 1
            MintGradient { id: mint }
        }
    }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: Theme.spaceS

            Item {
                width: 40
                height: 40
                anchors.horizontalCenter: parent.horizontalCenter
                Spinner {
                    anchors.centerIn: parent
                    visible: button.busy
                    running: button.busy && button.Window.window !== null
                             && button.Window.window.visible
                    width: 32
                    height: 32
                    color: button.contentColor
                }
                Symbol {
                    anchors.centerIn: parent
                    visible: !button.busy
                    name: "power_settings_new"
                    size: 34
                    color: button.contentColor
                }
            }
            AppText {
                objectName: "connectCaption"
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.text
                color: button.contentColor
                font.pixelSize: Theme.textButton
                font.weight: Font.DemiBold
            }
        }
    }
}
