import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The first-run slides, then the sign-in view; straight to sign-in once an
// earlier sign-in finished the onboarding. Nothing here is stored: a new view
// starts on the first slide again.
Item {
    id: view
    objectName: "onboardingView"
    implicitWidth: 420
    implicitHeight: 640

    property int page: 0
    readonly property var slides: [
        { image: "pet_wave", title: "petOnb1Title", body: "petOnb1Body" },
        { image: "pet_dig", title: "petOnb2Title", body: "petOnb2Body" },
        { image: "pet_shield", title: "petOnb3Title", body: "macOnb3Body" }
    ]
    readonly property bool done: Core.settings.onboarded || page >= slides.length
    readonly property bool lastSlide: page === slides.length - 1

    function next() {
        if (lastSlide)
            skip();
        else
            page = page + 1;
    }
    // A hidden control keeps the focus it had: when it was one of the slides', the focus waits
    // before the sign-in view instead, so the next Tab reaches its first control.
    function skip() {
        let focused = Window.activeFocusItem;
        while (focused && focused !== slidesView)
            focused = focused.parent;
        page = slides.length;
        if (focused)
            signIn.forceActiveFocus(Qt.OtherFocusReason);
    }

    Loader {
        id: signIn
        objectName: "onboardingSignIn"
        anchors.fill: parent
        active: view.done
        opacity: status === Loader.Ready ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 250 } }
        sourceComponent: SignInView {}
    }

    ColumnLayout {
        id: slidesView
        objectName: "onboardingSlides"
        anchors.fill: parent
        visible: !view.done
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.space5XL
            Layout.rightMargin: Theme.space5XL
            Layout.topMargin: 34
            Item { Layout.fillWidth: true }
            LinkButton {
                objectName: "onboardingSkipButton"
                text: Strings.localized("petOnbSkip")
                fontSize: Theme.textBody
                onClicked: view.skip()
            }
        }

        Item { Layout.fillHeight: true }

        // Each slide's mascot moves in from the trailing edge and out
        // towards the leading one, fading as it goes.
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 200
            Layout.preferredHeight: 200
            Repeater {
                model: view.slides.length
                Mascot {
                    objectName: index === view.page ? "onboardingMascot" : ""
                    readonly property int offset: index - view.page
                    name: view.slides[index].image
                    size: 200
                    x: offset === 0 ? 0 : offset > 0 ? 160 : -160
                    opacity: offset === 0 ? 1 : 0
                    visible: opacity > 0
                    Behavior on x { SpringAnimation { spring: 4; damping: 1; epsilon: 0.5 } }
                    Behavior on opacity { NumberAnimation { duration: 300 } }
                }
            }
        }

        AppText {
            objectName: "onboardingTitle"
            Layout.fillWidth: true
            Layout.topMargin: Theme.space5XL
            text: Strings.localized(view.slides[Math.min(view.page, view.slides.length - 1)].title)
            font.pixelSize: Theme.textLargeTitle
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        AppText {
            objectName: "onboardingBody"
            Layout.fillWidth: true
            Layout.leftMargin: 36
            Layout.rightMargin: 36
            Layout.topMargin: Theme.spaceL
            text: Strings.localized(view.slides[Math.min(view.page, view.slides.length - 1)].body)
            color: AppPalette.dim
            font.pixelSize: Theme.textButton
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Item { Layout.fillHeight: true }

        Row {
            objectName: "onboardingDots"
            Layout.alignment: Qt.AlignHCenter
            spacing: 7
            Repeater {
                model: view.slides.length
                Rectangle {
                    objectName: "onboardingDot" + index
                    readonly property bool current: index === view.page
                    width: current ? 18 : 7
                    height: 7
                    radius: height / 2
                    color: current ? AppPalette.mint : AppPalette.cardBorder
                    Behavior on width { NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
                    Behavior on color { ColorAnimation { duration: 350 } }
                }
            }
        }

        PrimaryButtonStyle {
            objectName: "onboardingNextButton"
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: Theme.space4XL
            Layout.bottomMargin: 30
            text: Strings.localized(view.lastSlide ? "petOnbContinue" : "petOnbNext")
            tint: AppPalette.mint
            onClicked: view.next()
        }
    }

    // Return presses the next button, unless an alert holds the window's keys.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !view.done && view.visible && Core.alertKind === Core.NoAlert
        onActivated: view.next()
    }
}
