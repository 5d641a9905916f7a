import QtQuick
import Tovani

// Ctrl+K, the Connection command of every window.
Shortcut {
    objectName: "connectionShortcut"
    sequences: ["Ctrl+K"]
    enabled: Core.connectionCommandEnabled && Core.alertKind === Core.NoAlert && !Core.showDevices
    onActivated: Core.togglePhase()
}
