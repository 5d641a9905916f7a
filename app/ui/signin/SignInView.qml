import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Tovani

// Sign-in with a code sent by e-mail or with a Google account. Three forms:
// the choice, the address and the code. A completed sign-in shows up as a
// session, on which the root view replaces this view.
Item {
    id: view
    objectName: "signInView"
    implicitWidth: 420
    implicitHeight: 640

    // The desktop's blue, for the G mark and the links.
    readonly property color linkColor: AppPalette.link

    SignInFlow {
        id: flow
        objectName: "signInFlow"
        core: Core
        onWorkingChanged: {
            if (working)
                view.focusBefore = view.Window.activeFocusItem;
            else
                Qt.callLater(view.refocus);
        }
        onModeChanged: Qt.callLater(view.refocus)
    }

    // The form is disabled while a request runs, which takes the focus from its control, and a
    // control of a form that gives way keeps the focus, hidden. Once the request ends or the
    // form changes, the focus goes back to that control, else to the first of the form shown,
    // unless the user has put it somewhere else meanwhile.
    property Item focusBefore: null
    function refocus() {
        if (flow.working)
            return;
        const now = Window.activeFocusItem;
        const back = focusBefore;
        focusBefore = null;
        if (now && now.activeFocusOnTab && now.visible && now.enabled)
            return;
        if (back && back.visible && back.enabled)
            back.forceActiveFocus(Qt.OtherFocusReason);
        else if (flow.mode === SignInFlow.Email)
            emailField.forceActiveFocus(Qt.OtherFocusReason);
        else if (flow.mode === SignInFlow.Code)
            codeField.forceActiveFocus(Qt.OtherFocusReason);
        else if (now)
            emailChoiceButton.forceActiveFocus(Qt.OtherFocusReason);
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 30
            Layout.preferredHeight: 30
        }

        Mascot {
            Layout.alignment: Qt.AlignHCenter
            name: "pet_joy"
            size: 130
        }

        AppText {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceXL
            text: Strings.localized("serverReady")
            font.pixelSize: Theme.textTitle
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        AppText {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceS
            Layout.leftMargin: 30
            Layout.rightMargin: 30
            text: Strings.localized("authSubtitle")
            color: AppPalette.dim
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Item {
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.topMargin: 22
            implicitHeight: form.implicitHeight

            ColumnLayout {
                id: form
                objectName: "signInForm"
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spaceL
                enabled: !flow.working

                ColumnLayout {
                    objectName: "chooseForm"
                    visible: flow.mode === SignInFlow.Choose
                    Layout.fillWidth: true
                    spacing: Theme.spaceL

                    PrimaryButtonStyle {
                        id: emailChoiceButton
                        objectName: "emailChoiceButton"
                        Layout.fillWidth: true
                        text: Strings.localized("loginEmail")
                        symbol: "email"
                        tint: AppPalette.mint
                        onClicked: flow.chooseEmail()
                    }
                    SecondaryButtonStyle {
                        id: googleButton
                        objectName: "googleButton"
                        Layout.fillWidth: true
                        text: Strings.localized("continueGoogle")
                        onClicked: flow.startGoogleSignIn()
                        contentItem: Item {
                            implicitWidth: googleLabel.implicitWidth
                            implicitHeight: googleLabel.implicitHeight
                            Row {
                                id: googleLabel
                                anchors.centerIn: parent
                                spacing: Theme.spaceM
                                AppText {
                                    text: Strings.localized("G")
                                    color: view.linkColor
                                    font.pixelSize: Theme.textHeadline
                                    font.bold: true
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                AppText {
                                    text: googleButton.text
                                    font: googleButton.font
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "emailForm"
                    visible: flow.mode === SignInFlow.Email
                    Layout.fillWidth: true
                    spacing: Theme.spaceL

                    AppText {
                        Layout.fillWidth: true
                        text: Strings.localized("emailHint")
                        color: AppPalette.dim
                        font.pixelSize: Theme.textFootnote
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }
                    AppTextField {
                        id: emailField
                        objectName: "emailField"
                        Layout.fillWidth: true
                        placeholderText: Strings.localized("emailLabel")
                        text: flow.email
                        font.pixelSize: Theme.textButton
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        onTextEdited: flow.email = text
                        onAccepted: flow.startSendCode()
                        Component.onCompleted: if (visible) forceActiveFocus()
                        onVisibleChanged: if (visible) forceActiveFocus()
                    }
                    PrimaryButtonStyle {
                        objectName: "sendCodeButton"
                        Layout.fillWidth: true
                        text: Strings.localized("emailSendCode")
                        tint: AppPalette.mint
                        enabled: flow.email.indexOf("@") >= 0
                        onClicked: flow.startSendCode()
                    }
                    LinkButton {
                        objectName: "emailBackButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: Strings.localized("macBack")
                        onClicked: flow.back()
                    }
                }

                ColumnLayout {
                    objectName: "codeForm"
                    visible: flow.mode === SignInFlow.Code
                    Layout.fillWidth: true
                    spacing: Theme.spaceL

                    AppText {
                        objectName: "codeEmail"
                        Layout.fillWidth: true
                        text: flow.email
                        font.pixelSize: Theme.textFootnote
                        font.weight: Font.Medium
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideMiddle
                    }
                    AppTextField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        Accessible.name: Strings.localized("emailCodeField")
                        text: flow.code
                        font.pixelSize: Theme.textTitle3
                        font.weight: Font.DemiBold
                        font.family: "monospace"
                        horizontalAlignment: TextInput.AlignHCenter
                        inputMethodHints: Qt.ImhDigitsOnly
                        onTextEdited: flow.editCode(text)
                        onVisibleChanged: if (visible) forceActiveFocus()

                        // The caret of an empty field sits in the middle, where the
                        // placeholder is: it stands just before the placeholder instead of
                        // cutting through it.
                        cursorDelegate: Rectangle {
                            objectName: "codeCaret"
                            width: 2
                            color: AppPalette.ink
                            opacity: codeField.cursorVisible && caretBlink.on ? 1 : 0
                            transform: Translate {
                                x: codeField.length === 0
                                   ? -(codePlaceholder.contentWidth / 2 + Theme.spaceXS + 2) : 0
                            }

                            Timer {
                                id: caretBlink
                                property bool on: true
                                interval: Math.max(Qt.styleHints.cursorFlashTime / 2, 250)
                                repeat: true
                                running: codeField.cursorVisible && Qt.styleHints.cursorFlashTime > 0
                                onRunningChanged: on = true
                                onTriggered: on = !on
                            }
                        }

                        // The field's own placeholder: the style hides a centred placeholder
                        // while the field has focus, and this field takes the focus at once.
                        AppText {
                            id: codePlaceholder
                            objectName: "codePlaceholder"
                            anchors.fill: parent
                            visible: codeField.length === 0 && codeField.preeditText === ""
                            text: Strings.localized("emailCodeField")
                            color: AppPalette.dim
                            font: codeField.font
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                    }
                    PrimaryButtonStyle {
                        objectName: "confirmButton"
                        Layout.fillWidth: true
                        text: Strings.localized("confirm")
                        tint: AppPalette.mint
                        enabled: flow.code.length >= 6
                        onClicked: flow.startVerifyCode()
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        LinkButton {
                            objectName: "resendButton"
                            text: Strings.localized("macResendCode")
                            onClicked: flow.startSendCode()
                        }
                        Item { Layout.fillWidth: true }
                        LinkButton {
                            objectName: "changeEmailButton"
                            text: Strings.localized("macChangeEmail")
                            onClicked: flow.changeEmail()
                        }
                    }
                }

                AppText {
                    objectName: "signInError"
                    Layout.fillWidth: true
                    visible: flow.error !== ""
                    text: flow.error
                    color: AppPalette.danger
                    font.pixelSize: Theme.textFootnote
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                AppText {
                    objectName: "signInInfo"
                    Layout.fillWidth: true
                    visible: flow.info !== ""
                    text: flow.info
                    color: AppPalette.mintDark
                    font.pixelSize: Theme.textFootnote
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }

            // Below the form, in the room above the terms line: it covers no label, and the
            // disabled buttons show what waits.
            Spinner {
                objectName: "signInSpinner"
                anchors.top: form.bottom
                anchors.topMargin: Theme.spaceXL
                anchors.horizontalCenter: form.horizontalCenter
                width: 20
                height: 20
                color: AppPalette.dim
                visible: flow.working
                running: flow.working && view.Window.window !== null && view.Window.window.visible
            }
        }

        Item {
            Layout.fillHeight: true
            Layout.preferredHeight: 30
        }

        // Outside the form, so the links work while a request runs. The words stand far enough
        // apart that a link's focus ring stays clear of its neighbours.
        Row {
            objectName: "termsLine"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 22
            spacing: Theme.spaceM

            AppText {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.localized("macTermsPrefix")
                color: AppPalette.dim
                font.pixelSize: Theme.textCaption
            }
            LinkButton {
                objectName: "termsLink"
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.localized("termsOfService")
                color: view.linkColor
                fontSize: Theme.textCaption
                onClicked: flow.openPage(flow.termsUrl)
            }
            AppText {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.localized("\u00b7")
                color: AppPalette.dim
                font.pixelSize: Theme.textCaption
            }
            LinkButton {
                objectName: "privacyLink"
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.localized("privacyPolicy")
                color: view.linkColor
                fontSize: Theme.textCaption
                onClicked: flow.openPage(flow.privacyUrl)
            }
        }
    }
}
