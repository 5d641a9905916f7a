import QtQuick
import QtQuick.Window
import Tovani

// The mascot picture `name` in a `size` square, bobbing 3 px up and down,
// 1.8 s each way, from the moment it is shown and while its window is. A new
// picture starts the bob anew.
Item {
    id: mascot

    property string name
    property real size: 138
    // Eased between +3 and -3; the picture moves in whole pixels, so most
    // animation ticks change nothing on screen and draw nothing.
    property real bob: 3

    width: size
    height: size
    Accessible.ignored: true

    Image {
        id: picture
        objectName: "mascotImage"
        width: mascot.size
        height: mascot.size
        y: Math.round(mascot.bob)
        source: mascot.name === "" ? "" : "qrc:/Tovani/assets/" + mascot.name + ".svg"
        sourceSize.width: mascot.size * 2
        sourceSize.height: mascot.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }

    onNameChanged: {
        bob = 3;
        if (bobbing.running)
            bobbing.restart();
    }

    SequentialAnimation on bob {
        id: bobbing
        running: mascot.visible && mascot.Window.window !== null && mascot.Window.window.visible
        loops: Animation.Infinite
        NumberAnimation { from: 3; to: -3; duration: 1800; easing.type: Easing.InOutQuad }
        NumberAnimation { from: -3; to: 3; duration: 1800; easing.type: Easing.InOutQuad }
    }
}
