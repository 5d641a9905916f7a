pragma Singleton
import QtQuick

// The measures every view shares: the type scale, the spacing scale and the corner radii.
// A screen's own one-off positions (how far its first row sits from the top, say) stay in
// its file.
QtObject {
    // Type scale: pixel sizes of the text styles, smallest first.
    readonly property int textCaption: 11    // captions, hints, footers, the panel's small lines
    readonly property int textFootnote: 12   // secondary lines, links, dialog messages
    readonly property int textBody: 13       // rows, subtitles and body text
    readonly property int textButton: 14     // button labels and the panel's title
    readonly property int textHeadline: 15   // dialog titles and the product name
    readonly property int textFigure: 17     // the home view's statistics
    readonly property int textTitle3: 18     // sheet titles and the code field
    readonly property int textTitle2: 20     // the about tab's name
    readonly property int textTitle: 22      // screen titles
    readonly property int textLargeTitle: 24 // the onboarding slides' titles

    // Spacing scale: gaps between siblings, margins and paddings, smallest first.
    readonly property int space2XS: 2
    readonly property int spaceXS: 4
    readonly property int spaceS: 6
    readonly property int spaceM: 8
    readonly property int spaceL: 10
    readonly property int spaceXL: 12
    readonly property int space2XL: 14
    readonly property int space3XL: 16
    readonly property int space4XL: 18
    readonly property int space5XL: 20
    readonly property int space6XL: 24

    // Corner radii.
    readonly property int radiusHint: 4
    readonly property int radiusSmall: 6     // the connection tab's small field and button
    readonly property int radiusField: 8     // text fields and tab highlights
    readonly property int radiusSection: 10  // a settings section's panel
    readonly property int radiusButton: 12
    readonly property int radiusDialog: 14
    readonly property int radiusCard: 16     // cards, sheets and the approval banner
}
