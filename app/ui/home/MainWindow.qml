import QtQuick
import QtQuick.Window
import Tovani

// The main window: fixed 420 x 640, so its frame offers no maximize.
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
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint

    RootView {
        anchors.fill: parent
    }
    ConnectionShortcut {}
}
