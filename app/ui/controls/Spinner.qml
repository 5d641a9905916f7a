import QtQuick
import Tovani

// An indeterminate progress spinner: twelve spokes fading round the circle.
// It turns only while `running`.
Item {
    id: spinner

    property bool running: true
    property color color: AppPalette.ink

    implicitWidth: 32
    implicitHeight: 32

    Item {
        id: wheel
        anchors.centerIn: parent
        width: Math.min(spinner.width, spinner.height)
        height: width

        Repeater {
            model: 12
            Rectangle {
                required property int index
                x: (wheel.width - width) / 2
                width: Math.max(2, wheel.width / 10)
                height: wheel.width * 0.28
                radius: width / 2
                color: spinner.color
                opacity: 1 - index / 14
                transform: Rotation {
                    origin.x: width / 2
                    origin.y: wheel.height / 2
                    angle: -index * 30
                }
            }
        }

        RotationAnimator on rotation {
            running: spinner.running && spinner.visible
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
