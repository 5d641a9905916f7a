import QtQuick
import Tovani

// The settings window's content: its four tabs.
Item {
    objectName: "settingsView"
    implicitWidth: 520
    implicitHeight: 440
}
