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

    // From the field or the add button: an accepted entry empties the field and disables the
    // button, and the focus waits in the field for the next site.
    function addDomain() {
        const fromButton = addButton.activeFocus;
        if (!SplitSites.add(Core, newDomain)) {
            domainError = true;
            return;
        }
        domainError = false;
        newDomain = "";
        if (fromButton)
            field.forceActiveFocus(Qt.OtherFocusReason);
    }

    // A remove button that had the focus hands it to the row that takes its place, or to the
    // field after the last row.
    function removeDomain(domain, hadFocus) {
        const at = Core.settings.splitDomains.indexOf(domain);
        SplitSites.remove(Core, domain);
        if (!hadFocus)
            return;
        const next = at >= 0 && at < rows.count ? rows.itemAt(at) : null;
        if (next)
            next.removeButton.forceActiveFocus(Qt.OtherFocusReason);
        else
            field.forceActiveFocus(Qt.OtherFocusReason);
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
            id: rows
            model: Core.settings.splitDomains

            RowLayout {
                id: row
                objectName: "splitRow_" + modelData
                required property string modelData
                readonly property Item removeButton: removeButton
                Layout.fillWidth: true
                spacing: Theme.spaceM

                AppText {
                    objectName: "splitRowText_" + row.modelData
                    Layout.fillWidth: true
                    text: row.modelData
                    elide: Text.ElideRight
                }
                ButtonBase {
                    id: removeButton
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
                    onClicked: connection.removeDomain(row.modelData, activeFocus)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceM

            AppText {
                text: Strings.localized("splitAddSite")
            }
            AppTextField {
                id: field
                objectName: "splitAddField"
                Layout.fillWidth: true
                Accessible.name: Strings.localized("splitAddSite")
                placeholderText: Strings.localized("example.com")
                font.pixelSize: Theme.textBody
                text: connection.newDomain
                fill: AppPalette.windowBackground
                cornerRadius: Theme.radiusSmall
                fieldHeight: 28
                onTextEdited: connection.newDomain = text
                onAccepted: connection.addDomain()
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
