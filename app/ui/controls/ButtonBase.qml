import QtQuick
import Tovani

// The base of the main window's buttons, built on plain Qt Quick so the main
// window never loads Qt Quick Controls: a background under a padded content
// item, pressed and hovered states, and `clicked`. Tab reaches it, Space or
// Return presses it, and a ring shows its focus. A click gives it no focus,
// so the window's own Space goes on working after one.
Item {
    id: control

    property string text
    property font font
    property real padding: 0
    property real topPadding: padding
    property real bottomPadding: padding
    property real leftPadding: padding
    property real rightPadding: padding
    property Item background
    property Item contentItem
    // The focus ring's shape: the item less `focusInset` on each side, with these corners.
    property real focusRadius: Theme.radiusSmall
    property real focusInset: 0
    readonly property alias down: area.pressed
    readonly property alias hovered: area.containsMouse
    property alias cursorShape: area.cursorShape

    signal clicked

    implicitWidth: Math.max(background ? background.implicitWidth : 0,
                            (contentItem ? contentItem.implicitWidth : 0) + leftPadding + rightPadding)
    implicitHeight: Math.max(background ? background.implicitHeight : 0,
                             (contentItem ? contentItem.implicitHeight : 0) + topPadding
                             + bottomPadding)

    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: clicked()

    // Taken before the window's shortcuts see them: a focused button's Space and Return are its.
    Keys.onShortcutOverride: event => event.accepted = isPressKey(event)
    Keys.onPressed: event => {
        if (!isPressKey(event))
            return;
        event.accepted = true;
        if (!event.isAutoRepeat)
            clicked();
    }

    function isPressKey(event) {
        return (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
                && (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                    || event.key === Qt.Key_Enter);
    }

    // Each slot holds one item: one replaced by a later assignment leaves it.
    function place(item, slot) {
        for (let i = slot.children.length - 1; i >= 0; --i) {
            if (slot.children[i] !== item)
                slot.children[i].parent = null;
        }
        if (!item)
            return;
        item.parent = slot;
        item.anchors.fill = slot;
    }

    onBackgroundChanged: place(background, backgroundSlot)
    onContentItemChanged: place(contentItem, contentSlot)
    Component.onCompleted: {
        place(background, backgroundSlot);
        place(contentItem, contentSlot);
    }

    Item {
        id: backgroundSlot
        anchors.fill: parent
    }
    Item {
        id: contentSlot
        anchors.fill: parent
        anchors.leftMargin: control.leftPadding
        anchors.rightMargin: control.rightPadding
        anchors.topMargin: control.topPadding
        anchors.bottomMargin: control.bottomPadding
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        containmentMask: control.containmentMask
        onClicked: control.clicked()
    }
    FocusRing {
        shown: control.activeFocus
        cornerRadius: control.focusRadius
        inset: control.focusInset
    }
}
