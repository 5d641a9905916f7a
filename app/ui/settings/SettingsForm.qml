import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovani

// A settings tab's grouped form: its sections stacked top to bottom, scrolling when taller than the tab.
ScrollView {
    id: form

    default property alias sections: column.data

    clip: true
    background: Rectangle {
        color: AppPalette.windowBackground
    }
    contentWidth: availableWidth

    ColumnLayout {
        id: column
        x: Theme.space5XL
        y: Theme.space3XL
        width: form.availableWidth - 2 * Theme.space5XL
        spacing: Theme.space4XL
    }
    // Room below the last section.
    contentHeight: column.implicitHeight + 2 * Theme.space3XL
}
