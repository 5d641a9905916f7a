import QtQuick
import QtQuick.Window
import Tovani

// The main window: fixed 420 x 640.
Window {
    id: window
    objectName: "main"
    title: Strings.localized("Tovani")
    width: 420
    height: 640
    minimumWidth: 420
    maximumWidth: 420
    minimumHeight: 640
    maximumHeight: 640
    color: AppPalette.windowBackground

    RootView {
        anchors.fill: parent
    }
    ConnectionShortcut {}
}
