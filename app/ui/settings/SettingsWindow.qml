import QtQuick
import QtQuick.Window
import Tovani

// The settings window: fixed 520 x 440.
Window {
    objectName: "settings"
    title: Strings.localized("petSettingsTitle")
    width: 520
    height: 440
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 440
    maximumHeight: 440
    color: AppPalette.windowBackground

    SettingsView {
        anchors.fill: parent
    }
    ConnectionShortcut {}
}
