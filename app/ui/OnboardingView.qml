import QtQuick
import Tovani

// The first-run slides; shown while no account is signed in.
Item {
    objectName: "onboardingView"
    implicitWidth: 420
    implicitHeight: 640

    Text {
        anchors.centerIn: parent
        text: "Tovani"
        color: AppPalette.ink
        font.pixelSize: 22
        font.bold: true
        textFormat: Text.PlainText
    }
}
