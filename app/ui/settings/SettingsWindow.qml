import QtQuick
import QtQuick.Window
import Tovani

// The settings window: fixed 520 x 440, so its frame offers no maximize.
Window {
    id: window
    objectName: "settings"
    title: Strings.localized("petSettingsTitle")
    width: 520
    height: 440
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 440
    maximumHeight: 440
    color: AppPalette.windowBackground
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint

    SettingsView {
        id: view
        anchors.fill: parent
    }
    // Escape and Ctrl+W close the window, unless an alert of it has the keys.
    Shortcut {
        objectName: "settingsCloseShortcut"
        sequences: ["Escape", "Ctrl+W"]
        enabled: !view.alertOpen
        onActivated: window.close()
    }
    ConnectionShortcut {}
}
