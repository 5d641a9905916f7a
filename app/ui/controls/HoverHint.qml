import QtQuick
import Tovani

// A button's help text: shown under its right edge after the pointer rests on
// it for a moment. Give the button's row a z above its later siblings.
Rectangle {
    id: hint

    property string text
    property bool hovered: false

    anchors.top: parent.bottom
    anchors.topMargin: Theme.spaceXS
    anchors.right: parent.right
    width: label.implicitWidth + 2 * Theme.spaceS
    height: label.implicitHeight + 2 * Theme.spaceXS
    radius: Theme.radiusHint
    color: AppPalette.panelBackground
    border.color: AppPalette.cardBorder
    visible: false

    onHoveredChanged: {
        if (hovered)
            delay.restart();
        else {
            delay.stop();
            visible = false;
        }
    }

    Timer {
        id: delay
        interval: 600
        onTriggered: hint.visible = true
    }

    AppText {
        id: label
        anchors.centerIn: parent
        text: hint.text
        font.pixelSize: Theme.textCaption
    }
}
