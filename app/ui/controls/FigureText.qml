import QtQuick
import Tovani

// A figure whose digits each take the width of the font's widest digit, so a ticking value keeps
// its place: tabular digits built by hand, as Qt 6.4 cannot ask the font for them. Each
// character is a text of its own; the other characters keep their natural width.
Row {
    id: figure

    property string text
    property font font
    property color color: AppPalette.ink

    readonly property real digitWidth: {
        let widest = 0;
        for (let digit = 0; digit <= 9; ++digit)
            widest = Math.max(widest, metrics.advanceWidth(String(digit)));
        return Math.ceil(widest);
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    FontMetrics {
        id: metrics
        font: figure.font
    }

    Repeater {
        model: figure.text.length
        Text {
            required property int index
            readonly property string character: figure.text.charAt(index)
            readonly property bool digit: character >= "0" && character <= "9"

            width: digit ? figure.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            text: character
            font: figure.font
            color: figure.color
            textFormat: Text.PlainText
            Accessible.ignored: true
        }
    }
}
