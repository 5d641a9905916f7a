import QtQuick
import QtQuick.Window
import Tovani

// The home view's mascot of the phase. A new picture comes in from a scale of 0.92 and fades in,
// while the old one shrinks to 0.92 and fades out, both on a critically damped spring of 0.4 s;
// the new picture starts its bob anew, the old one keeps its own. Nothing runs while the window
// is hidden: a change then takes effect at once.
Item {
    id: swap

    property string name
    property real size: 138
    // How far the latest change has come, 0 to 1 in time; `settled` is that on the spring.
    property real progress: 1
    readonly property bool changing: change.running
    readonly property real settled: {
        if (progress >= 1)
            return 1;
        // x(t) = 1 - (1 + wt) e^(-wt), w = 2 pi / 0.4 s.
        const wt = 2 * Math.PI / 0.4 * progress * change.duration / 1000;
        return 1 - (1 + wt) * Math.exp(-wt);
    }
    readonly property bool windowShown: Window.window !== null && Window.window.visible
    // The slot (0 or 1) that shows `name`; the other holds the picture leaving.
    property int front: 0

    width: size
    height: size

    function show() {
        if (slots.count < 2)
            return;
        if (!windowShown || !visible || slots.itemAt(front).name === "") {
            change.stop();
            progress = 1;
            slots.itemAt(front).name = name;
            return;
        }
        // The leaving picture stays shown throughout, so its bob goes on where it was.
        change.stop();
        progress = 0;
        front = 1 - front;
        slots.itemAt(front).name = name;
        change.start();
    }

    onNameChanged: show()
    onWindowShownChanged: if (!windowShown) change.complete()

    Repeater {
        id: slots
        model: 2
        Mascot {
            required property int index
            readonly property bool incoming: index === swap.front

            objectName: incoming ? "phaseMascot" : "phaseMascotLeaving"
            anchors.centerIn: parent
            z: incoming ? 1 : 0
            visible: incoming || swap.progress < 1
            size: swap.size
            scale: incoming ? 0.92 + 0.08 * swap.settled : 1 - 0.08 * swap.settled
            opacity: incoming ? swap.settled : 1 - swap.settled
            Component.onCompleted: if (incoming) name = swap.name
        }
    }

    // Critically damped at 0.4 s, the spring is within 0.1 % of its end after 0.6 s.
    NumberAnimation {
        id: change
        target: swap
        property: "progress"
        from: 0
        to: 1
        duration: 600
    }
}
