import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// The connection settings tab: the sites whose traffic goes around the tunnel, and what the
// tunnel always does.
SettingsForm {
    id: connection
    objectName: "connectionSettings"

    property string newDomain: ""
    // The last entry tried was not a domain; only an accepted entry clears it.
    property bool domainError: false

    function addDomain() {
        if (!SplitSites.add(Core, newDomain)) {
            domainError = true;
            return;
        }
        domainError = false;
        newDomain = "";
    }

    SettingsSection {
        header: Strings.localized("splitCustomTitle")

        AppText {
            objectName: "splitEmptyText"
            visible: Core.settings.splitDomains.length === 0
            Layout.fillWidth: true
            text: Strings.localized("splitCustomEmpty")
            color: AppPalette.dim
            wrapMode: Text.WordWrap
        }

        Repeater {
            model: Core.settings.splitDomains

            RowLayout {
                id: row
                objectName: "splitRow_" + modelData
                required property string modelData
                Layout.fillWidth: true
                spacing: Theme.spaceM

                AppText {
                    objectName: "splitRowText_" + row.modelData
                    Layout.fillWidth: true
                    text: row.modelData
                    elide: Text.ElideRight
                }
                ButtonBase {
                    objectName: "splitRemove_" + row.modelData
                    implicitWidth: 22
                    implicitHeight: 22
                    focusRadius: 11
                    Accessible.name: row.modelData
                    contentItem: Symbol {
                        name: "remove_circle"
                        size: 18
                        color: AppPalette.dim
                    }
                    onClicked: SplitSites.remove(Core, row.modelData)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceM

            AppText {
                text: Strings.localized("splitAddSite")
            }
            TextField {
                id: field
                objectName: "splitAddField"
                Layout.fillWidth: true
                Accessible.name: Strings.localized("splitAddSite")
                placeholderText: Strings.localized("example.com")
                placeholderTextColor: AppPalette.dim
                color: AppPalette.ink
                font.pixelSize: Theme.textBody
                text: connection.newDomain
                onTextEdited: connection.newDomain = text
                onAccepted: connection.addDomain()
                background: Rectangle {
                    implicitHeight: 28
                    radius: Theme.radiusSmall
                    color: AppPalette.windowBackground
                    border.color: field.activeFocus ? AppPalette.mint : AppPalette.controlBorder
                }
            }
            // A click leaves the focus in the field, for the next site.
            ButtonBase {
                id: addButton
                objectName: "splitAddButton"
                text: Strings.localized("macAdd")
                enabled: connection.newDomain !== ""
                font.pixelSize: Theme.textBody
                onClicked: connection.addDomain()
                contentItem: AppText {
                    text: addButton.text
                    font: addButton.font
                    color: addButton.enabled ? AppPalette.ink : AppPalette.dim
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 56
                    implicitHeight: 28
                    radius: Theme.radiusSmall
                    color: addButton.down ? AppPalette.neutralLight : AppPalette.panelBackground
                    border.color: AppPalette.controlBorder
                }
            }
        }

        AppText {
            objectName: "splitInvalidText"
            visible: connection.domainError
            Layout.fillWidth: true
            text: Strings.localized("macInvalidDomain")
            color: AppPalette.danger
            font.pixelSize: Theme.textCaption
            wrapMode: Text.WordWrap
        }
    }

    SettingsSection {
        FeatureRow {
            symbol: "verified_user"
            text: Strings.localized("featureSecureDns")
        }
        FeatureRow {
            symbol: "security"
            text: Strings.localized("macKillSwitchFeature")
        }
    }

    component FeatureRow: RowLayout {
        property string symbol
        property string text
        Layout.fillWidth: true
        spacing: Theme.spaceL
        Symbol {
            name: parent.symbol
            size: 18
            color: AppPalette.mint
        }
        AppText {
            Layout.fillWidth: true
            text: parent.text
            wrapMode: Text.WordWrap
        }
    }
}
