import QtQuick
import Tovani

// The tray panel's content.
Item {
    objectName: "menuBarView"
    implicitWidth: 300
    implicitHeight: 200
}
