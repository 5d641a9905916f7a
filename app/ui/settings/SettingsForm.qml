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
        x: 20
        y: 16
        width: form.availableWidth - 40
        spacing: Theme.space4XL
    }
    // Room below the last section.
    contentHeight: column.implicitHeight + 32
}
