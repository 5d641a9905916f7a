#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovani::kit {

// The text of `bytes` when they are valid UTF-8; nothing otherwise (no
// replacement characters).
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// The number of user-perceived characters (grapheme clusters) of `text`.
qsizetype characterCount(const QString& text);

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(const QString& text, qsizetype count);

} // namespace tovani::kit
