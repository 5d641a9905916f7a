import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The settings window's content: the General, Connection, Account and About tabs, General first
// each time the window opens. The tabs are made anew when the window closes, so each showing
// starts them from their initial values.
Item {
    id: settings
    objectName: "settingsView"
    implicitWidth: 520
    implicitHeight: 440

    readonly property int currentTab: tabs.currentIndex
    // An alert of a tab is up: Escape is its.
    readonly property bool alertOpen: pages.item !== null && pages.item.accountTab.alertOpen

    // The general tab reads the login item each time it comes on screen.
    function generalShown() {
        if (tabs.currentIndex === 0 && settings.visible && (!Window.window || Window.window.visible)
                && pages.item)
            pages.item.generalTab.refreshLaunchAtLogin();
    }

    onVisibleChanged: generalShown()
    Component.onCompleted: generalShown()

    Connections {
        target: settings.Window.window
        function onVisibleChanged() {
            if (settings.Window.window.visible) {
                settings.generalShown();
                return;
            }
            // Closed: the next showing starts on the general tab with fresh tabs.
            tabs.currentIndex = 0;
            pages.active = false;
            pages.active = true;
        }
    }

    Rectangle {
        anchors.fill: parent
        color: AppPalette.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spaceM
            spacing: Theme.spaceXS
            onCurrentIndexChanged: settings.generalShown()
            background: Item {}

            SettingsTab {
                objectName: "tabGeneral"
                text: Strings.localized("macTabGeneral")
                symbol: "settings"
            }
            SettingsTab {
                objectName: "tabConnection"
                text: Strings.localized("connectionTitle")
                symbol: "language"
            }
            SettingsTab {
                objectName: "tabAccount"
                text: Strings.localized("profileTitle")
                symbol: "account_circle"
            }
            SettingsTab {
                objectName: "tabAbout"
                text: Strings.localized("macTabAbout")
                symbol: "info"
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceM
            implicitHeight: 1
            color: AppPalette.cardBorder
        }

        Loader {
            id: pages
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: pagesComponent
            onLoaded: settings.generalShown()
        }
    }

    Component {
        id: pagesComponent
        StackLayout {
            readonly property GeneralSettings generalTab: general
            readonly property AccountSettings accountTab: account
            currentIndex: tabs.currentIndex

            GeneralSettings {
                id: general
            }
            ConnectionSettings {}
            AccountSettings {
                id: account
            }
            AboutSettings {}
        }
    }

    // A tab's button: its symbol above its title, highlighted while chosen. Tab reaches it, and
    // Space or Return chooses it; a click leaves the focus where it was.
    component SettingsTab: TabButton {
        id: tab
        property string symbol
        width: 84
        implicitHeight: 52
        focusPolicy: Qt.TabFocus
        Keys.onReturnPressed: choose()
        Keys.onEnterPressed: choose()
        // What a click does: the tab bar follows the checked button.
        function choose() {
            checked = true;
            clicked();
        }
        contentItem: ColumnLayout {
            spacing: Theme.space2XS
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: tab.symbol
                size: 22
                color: tab.checked ? AppPalette.mintDark : AppPalette.dim
            }
            AppText {
                Layout.alignment: Qt.AlignHCenter
                text: tab.text
                color: tab.checked ? AppPalette.ink : AppPalette.dim
                font.pixelSize: Theme.textCaption
                font.weight: tab.checked ? Font.DemiBold : Font.Normal
            }
        }
        background: Rectangle {
            radius: Theme.radiusField
            color: tab.checked ? AppPalette.neutralLight : "transparent"
        }
        FocusRing {
            shown: tab.visualFocus
            cornerRadius: Theme.radiusField
        }
    }
}
