import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The about settings tab: the application's icon, name, version and tagline, the support e-mail,
// the terms, privacy and rating links, and the ownership notice at the bottom.
Item {
    id: about
    objectName: "aboutSettings"

    Rectangle {
        anchors.fill: parent
        color: AppPalette.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 10

        Image {
            objectName: "aboutIcon"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 84
            Layout.preferredHeight: 84
            source: "../assets/tovani.svg"
            sourceSize.width: 168
            sourceSize.height: 168
            fillMode: Image.PreserveAspectFit
            smooth: true
        }
        Text {
            objectName: "aboutName"
            Layout.alignment: Qt.AlignHCenter
            text: Strings.localized("Tovani")
            color: AppPalette.ink
            font.pixelSize: 20
            font.bold: true
            textFormat: Text.PlainText
        }
        TextEdit {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            text: AboutInfo.version
            color: AppPalette.dim
            font.pixelSize: 13
            readOnly: true
            selectByMouse: true
            selectionColor: AppPalette.mint
            textFormat: TextEdit.PlainText
        }
        Text {
            objectName: "aboutTagline"
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: Strings.localized("welcomeTagline")
            color: AppPalette.dim
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            spacing: 16

            AboutLink {
                objectName: "aboutSupportButton"
                text: Strings.localized("support")
                onClicked: Core.openSupportEmail()
            }
            AboutLink {
                objectName: "aboutTermsLink"
                text: Strings.localized("termsOfService")
                onClicked: Core.openURL(AboutInfo.termsURL)
            }
            AboutLink {
                objectName: "aboutPrivacyLink"
                text: Strings.localized("privacyPolicy")
                onClicked: Core.openURL(AboutInfo.privacyURL)
            }
            AboutLink {
                objectName: "aboutRateLink"
                text: Strings.localized("petSetRate")
                onClicked: Core.openURL(AboutInfo.ratingURL)
            }
        }
        Item {
            Layout.fillHeight: true
        }
        Text {
            objectName: "aboutOwnership"
            Layout.alignment: Qt.AlignHCenter
            text: Strings.localized("\u00a9 2026 Tovani. All rights reserved.")
            color: AppPalette.dim
            font.pixelSize: 11
            textFormat: Text.PlainText
        }
    }

    // A text link in the accent colour.
    component AboutLink: AbstractButton {
        id: link
        focusPolicy: Qt.StrongFocus
        contentItem: Text {
            text: link.text
            color: AppPalette.mintDark
            opacity: link.down ? 0.6 : 1
            font.pixelSize: 13
            font.underline: link.hovered
            textFormat: Text.PlainText
        }
    }
}
