import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The about settings tab: the application's icon, name, version and tagline, the support e-mail,
// the terms, privacy and rating links, and the ownership notice at the bottom.
Item {
    id: about
    objectName: "aboutSettings"

    LinkOpener {
        id: links
        core: Core
    }

    Rectangle {
        anchors.fill: parent
        color: AppPalette.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.space6XL
        spacing: Theme.spaceL

        Image {
            objectName: "aboutIcon"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 84
            Layout.preferredHeight: 84
            source: "qrc:/Tovani/assets/tovani.svg"
            sourceSize.width: 168
            sourceSize.height: 168
            fillMode: Image.PreserveAspectFit
            smooth: true
        }
        AppText {
            objectName: "aboutName"
            Layout.alignment: Qt.AlignHCenter
            text: Strings.localized("Tovani")
            font.pixelSize: Theme.textTitle2
            font.bold: true
        }
        TextEdit {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            text: AboutInfo.version
            color: AppPalette.dim
            font.pixelSize: Theme.textBody
            readOnly: true
            selectByMouse: true
            selectionColor: AppPalette.mint
            textFormat: TextEdit.PlainText
        }
        AppText {
            objectName: "aboutTagline"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceXS
            text: Strings.localized("welcomeTagline")
            color: AppPalette.dim
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spaceL
            spacing: Theme.space3XL

            AboutLink {
                objectName: "aboutSupportButton"
                text: Strings.localized("support")
                onClicked: links.openSupportEmail()
            }
            AboutLink {
                objectName: "aboutTermsLink"
                text: Strings.localized("termsOfService")
                onClicked: links.open(AboutInfo.termsURL)
            }
            AboutLink {
                objectName: "aboutPrivacyLink"
                text: Strings.localized("privacyPolicy")
                onClicked: links.open(AboutInfo.privacyURL)
            }
            AboutLink {
                objectName: "aboutRateLink"
                text: Strings.localized("petSetRate")
                onClicked: links.open(AboutInfo.ratingURL)
            }
        }
        // Why the last link did not open: the desktop lacks the program for it.
        AppText {
            objectName: "aboutLinkProblem"
            Layout.fillWidth: true
            visible: links.problem !== ""
            text: links.problem
            color: AppPalette.danger
            font.pixelSize: Theme.textFootnote
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Item {
            Layout.fillHeight: true
        }
        AppText {
            objectName: "aboutOwnership"
            Layout.alignment: Qt.AlignHCenter
            text: Strings.localized("\u00a9 2026 Tovani. All rights reserved.")
            color: AppPalette.dim
            font.pixelSize: Theme.textCaption
        }
    }

    // A text link in the accent colour.
    component AboutLink: LinkButton {
        color: AppPalette.mintDark
        fontSize: Theme.textBody
    }
}
