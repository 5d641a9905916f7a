#pragma once

#include <QString>

#include <functional>

namespace tovani::app_core {

// Finds the text for an English text in the app's string tables; an empty
// answer means the tables hold none.
using StringLookup = std::function<QString(const QString& english)>;

// Replaces the lookup; an empty one restores the default: the installed Qt
// translators, context "Localizable".
void setStringLookup(StringLookup lookup);

// The text for `english` in the app's string tables, or `english` itself when none has one.
QString localizedString(const QString& english);

} // namespace tovani::app_core
