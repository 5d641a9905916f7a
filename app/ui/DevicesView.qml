import QtQuick
import Tovani

// The devices sheet. It asks to close with closeRequested(); the root view
// closes the sheet, which clears Core.showDevices.
Item {
    id: view
    objectName: "devicesView"

    signal closeRequested()

    implicitWidth: 380
    implicitHeight: 520
}
