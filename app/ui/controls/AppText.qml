import QtQuick
import Tovani

// A text of the app: plain text (never markup) in the ink colour at the body size; a view
// sets the colour, size and weight where its text differs.
Text {
    color: AppPalette.ink
    font.pixelSize: Theme.textBody
    textFormat: Text.PlainText
}
