import QtQuick
import QtQuick.Window
import Tovani

// The tray's panel: a frameless window around the panel view; it closes when it loses focus,
// and on Escape wherever the focus is inside it.
Window {
    id: panel
    objectName: "trayPanel"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 300
    height: view.implicitHeight
    color: AppPalette.panelBackground

    onActiveChanged: if (!active) panel.close()

    MenuBarView {
        id: view
        anchors.fill: parent
        // Holds the keys from the start, so Escape reaches it before Tab has chosen a control.
        focus: true
        Keys.onEscapePressed: panel.close()
    }
    ConnectionShortcut {}
}
