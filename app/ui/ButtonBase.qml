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

    // The items placed last: one replaced by a later assignment leaves the button.
    QtObject {
        id: placed
        property Item background
        property Item content
    }

    function placeBackground() {
        if (placed.background && placed.background !== background)
            placed.background.parent = null;
        placed.background = background;
        if (!background)
            return;
        background.parent = control;
        background.z = -1;
        background.anchors.fill = control;
    }

    function placeContent() {
        if (placed.content && placed.content !== contentItem)
            placed.content.parent = null;
        placed.content = contentItem;
        if (!contentItem)
            return;
        contentItem.parent = control;
        contentItem.x = Qt.binding(() => control.leftPadding);
        contentItem.y = Qt.binding(() => control.topPadding);
        contentItem.width = Qt.binding(() => control.width - control.leftPadding
                                       - control.rightPadding);
        contentItem.height = Qt.binding(() => control.height - control.topPadding
                                        - control.bottomPadding);
    }

    onBackgroundChanged: placeBackground()
    onContentItemChanged: placeContent()
    Component.onCompleted: {
        placeBackground();
        placeContent();
    }

    MouseArea {
        id: area
        anchors.fill: parent
        z: 1
        hoverEnabled: true
        containmentMask: control.containmentMask
        onClicked: control.clicked()
    }
}
