import QtQuick
import QtQuick.Layouts
import Tovani

// The general settings tab: launch at login, connect on launch, show in the taskbar and always on.
SettingsForm {
    id: general
    objectName: "generalSettings"

    // A copy of the login item's state: the system's entry is the truth.
    property bool launchAtLogin: false

    // Reads the login item again; the settings view calls it each time this tab is shown.
    function refreshLaunchAtLogin() {
        launchAtLogin = LaunchAtLogin.isEnabled();
    }

    // Every change after the first showing writes the login item, also the refresh's own.
    onLaunchAtLoginChanged: LaunchAtLogin.set(launchAtLogin)

    Connections {
        target: Core.settings
        function onShowInDockChanged() {
            // The windows follow the setting themselves; the app stays in front.
            const window = general.Window.window;
            if (window) {
                window.raise();
                window.requestActivate();
            }
        }
    }

    SettingsSection {
        SettingsSwitch {
            objectName: "launchAtLoginSwitch"
            text: Strings.localized("macLaunchAtLogin")
            checked: general.launchAtLogin
            onClicked: general.launchAtLogin = !general.launchAtLogin
        }
        SettingsSwitch {
            objectName: "connectOnLaunchSwitch"
            text: Strings.localized("macConnectOnLaunch")
            checked: Core.settings.connectOnLaunch
            onClicked: Core.settings.connectOnLaunch = !Core.settings.connectOnLaunch
        }
        SettingsSwitch {
            objectName: "showInDockSwitch"
            text: Strings.localized("macShowInDock")
            checked: Core.settings.showInDock
            onClicked: Core.settings.showInDock = !Core.settings.showInDock
        }
    }

    SettingsSection {
        footer: Strings.localized("macQuitKeepsVpn")

        // Flips once the core has stored the new value.
        SettingsSwitch {
            objectName: "alwaysOnSwitch"
            text: Strings.localized("macAlwaysOn")
            hint: Strings.localized("macAlwaysOnHint")
            checked: Core.settings.alwaysOn
            onClicked: Core.startSetAlwaysOn(!Core.settings.alwaysOn)
        }
    }
}
