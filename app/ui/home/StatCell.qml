import QtQuick
import Tovani

// One figure of the home view's statistics row with its caption and symbol; `muted` draws the
// figure in the caption's colour.
Column {
    property string value
    property string caption
    property string symbol
    property bool muted: false

    spacing: Theme.space2XS

    // Tabular digits: the ticking session time keeps its place.
    FigureText {
        objectName: "statValue"
        anchors.horizontalCenter: parent.horizontalCenter
        text: parent.value
        color: parent.muted ? AppPalette.dim : AppPalette.ink
        font.pixelSize: Theme.textFigure
        font.weight: Font.DemiBold
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spaceXS
        Symbol {
            name: parent.parent.symbol
            size: 12
            color: AppPalette.dim
            anchors.verticalCenter: parent.verticalCenter
        }
        AppText {
            text: parent.parent.caption
            color: AppPalette.dim
            font.pixelSize: Theme.textCaption
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
