import QtQuick
import Tovani

// The mascot picture `name` in a `size` square, bobbing 3 px up and down,
// 1.8 s each way, from the moment it is shown.
Item {
    id: mascot

    property string name
    property real size: 138

    width: size
    height: size
    Accessible.ignored: true

    Image {
        id: picture
        objectName: "mascotImage"
        width: mascot.size
        height: mascot.size
        y: 3
        source: mascot.name === "" ? "" : "assets/" + mascot.name + ".svg"
        sourceSize.width: mascot.size * 2
        sourceSize.height: mascot.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }

    SequentialAnimation {
        running: mascot.visible
        loops: Animation.Infinite
        YAnimator { target: picture; from: 3; to: -3; duration: 1800; easing.type: Easing.InOutQuad }
        YAnimator { target: picture; from: -3; to: 3; duration: 1800; easing.type: Easing.InOutQuad }
    }
}
