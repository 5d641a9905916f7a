/*
 * Decodes UTF-8 strictly, and counts or cuts text at grapheme boundaries, so that a cut splits no
 * surrogate pair or combined character.
 */
#include "kit/text/utf8_text.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace tovani::kit {

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would hold it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

namespace {

// The UTF-16 position after the first `count` characters (or the end).
qsizetype positionAfter(const QString& text, qsizetype count, qsizetype* counted) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const auto next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        position = next;
        ++seen;
    }
    if (counted) {
        *counted = seen;
    }
    return position;
}

} // namespace

qsizetype characterCount(const QString& text) {
    qsizetype counted = 0;
    // The size is a sufficient limit, as a character takes at least one UTF-16 unit: "e" with a
    // combining accent has size 2 and counts 1.
    positionAfter(text, text.size(), &counted);
    return counted;
}

QString leadingCharacters(const QString& text, qsizetype count) {
    return text.left(positionAfter(text, count, nullptr));
}

} // namespace tovani::kit
