import QtQuick
import Tovani

// A small symbol of the Material Icons font, named by its ligature ("power", "settings").
Text {
    property string name
    property real size: 16

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
}
