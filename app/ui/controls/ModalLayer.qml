import QtQuick
import Tovani

// A modal layer over the view it fills: it dims what lies below and takes
// every click and key while open, and holds one centred panel. Built on plain
// Qt Quick so the main window never loads Qt Quick Controls.
Item {
    id: layer

    property real panelWidth: 300
    property real panelHeight: 200
    property real padding: 0
    property real radius: Theme.radiusDialog
    default property alias content: body.data

    signal closed
    signal escapePressed

    function open() {
        visible = true;
        panel.forceActiveFocus();
    }

    function close() {
        if (!visible)
            return;
        visible = false;
        closed();
    }

    anchors.fill: parent
    z: 100
    visible: false

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.5)

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }
    }

    FocusScope {
        id: panel
        anchors.centerIn: parent
        width: layer.panelWidth
        height: layer.panelHeight
        Keys.onEscapePressed: layer.escapePressed()

        Rectangle {
            anchors.fill: parent
            radius: layer.radius
            color: AppPalette.panelBackground
            border.color: AppPalette.cardBorder
        }

        Item {
            id: body
            anchors.fill: parent
            anchors.margins: layer.padding
        }
    }
}
