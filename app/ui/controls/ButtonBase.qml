import QtQuick

// The base of the main window's buttons, built on plain Qt Quick so the main
// window never loads Qt Quick Controls: a background under a padded content
// item, pressed and hovered states, and `clicked`. No keyboard focus: the
// window's own shortcuts drive it from the keyboard.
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
    readonly property alias down: area.pressed
    readonly property alias hovered: area.containsMouse

    signal clicked

    implicitWidth: Math.max(background ? background.implicitWidth : 0,
                            (contentItem ? contentItem.implicitWidth : 0) + leftPadding + rightPadding)
    implicitHeight: Math.max(background ? background.implicitHeight : 0,
                             (contentItem ? contentItem.implicitHeight : 0) + topPadding
                             + bottomPadding)

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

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
}
