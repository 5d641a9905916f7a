import QtQuick
import Tovani

// A modal layer over the view it fills: it dims what lies below and takes
// every click and key while open, and holds one centred panel. Tab stays in
// the topmost open layer: focus that leaves its panel comes round to the
// panel's other end. Built on plain Qt Quick so the main window never loads
// Qt Quick Controls.
Item {
    id: layer

    // Marks a layer for the layers above and below it.
    readonly property bool modalLayer: true
    // The panel's last control that had the focus, or the panel itself.
    property Item focusInside: null
    // What had the focus before the layer opened; it gets it back when the layer closes.
    property Item opener: null

    property real panelWidth: 300
    property real panelHeight: 200
    property real padding: 0
    property real radius: Theme.radiusDialog
    default property alias content: body.data

    signal closed
    signal escapePressed

    function open() {
        if (!visible) {
            const before = Window.activeFocusItem;
            opener = before && before !== Window.contentItem && !holds(before) ? before : null;
        }
        visible = true;
        focusInside = panel;
        panel.forceActiveFocus();
    }

    function holds(item) {
        for (let it = item; it; it = it.parent) {
            if (it === panel)
                return true;
        }
        return false;
    }

    // In the view this layer covers, not in a popup of the window's overlay.
    function inView(item) {
        for (let it = item; it; it = it.parent) {
            if (it === layer.parent)
                return true;
        }
        return false;
    }

    function topmost() {
        const siblings = parent ? parent.children : [];
        for (let i = siblings.length - 1; i >= 0 && siblings[i] !== layer; --i) {
            if (siblings[i].modalLayer === true && siblings[i].visible)
                return false;
        }
        return true;
    }

    function firstControl() {
        const first = panel.nextItemInFocusChain(true);
        return holds(first) ? first : null;
    }

    function lastControl() {
        const first = firstControl();
        let last = first;
        for (let item = first; item; ) {
            item = item.nextItemInFocusChain(true);
            if (!holds(item) || item === first)
                break;
            last = item;
        }
        return last;
    }

    // Tab from the panel's last control, or from the panel, comes round to its first; Shift+Tab
    // from its first goes to its last. Focus taken by anything else below goes back to the panel.
    function keepFocus(item) {
        if (!visible || !item || item === Window.contentItem || holds(item)) {
            if (holds(item))
                focusInside = item;
            return;
        }
        if (!inView(item) || !topmost())
            return;
        const from = !focusInside || focusInside === panel ? Window.contentItem : focusInside;
        const forward = from.nextItemInFocusChain(true) === item;
        const backward = !forward && from.nextItemInFocusChain(false) === item;
        const target = forward ? firstControl() : backward ? lastControl() : null;
        if (target)
            target.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
        else
            panel.forceActiveFocus();
    }

    Connections {
        target: layer.Window.window
        enabled: layer.visible
        function onActiveFocusItemChanged() {
            layer.keepFocus(layer.Window.activeFocusItem);
        }
    }

    function close() {
        if (!visible)
            return;
        visible = false;
        const back = opener;
        opener = null;
        if (holds(Window.activeFocusItem) || Window.activeFocusItem === Window.contentItem
                || !Window.activeFocusItem) {
            if (back && back.visible && back.enabled && inView(back))
                back.forceActiveFocus(Qt.OtherFocusReason);
        }
        closed();
    }

    anchors.fill: parent
    z: 100
    visible: false

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, AppPalette.scrimOpacity)

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }
    }

    FocusScope {
        id: panel
        anchors.centerIn: parent
        width: layer.panelWidth
        height: layer.panelHeight
        Keys.onEscapePressed: layer.escapePressed()

        Rectangle {
            anchors.fill: parent
            radius: layer.radius
            color: AppPalette.panelBackground
            border.color: AppPalette.sheetEdge
        }

        Item {
            id: body
            anchors.fill: parent
            anchors.margins: layer.padding
        }
    }
}
