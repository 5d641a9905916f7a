#pragma once

#include <QString>

namespace tovani::ui {

// The sign-in code as the field may hold it: the decimal digits of `text` in
// order, each as its ASCII digit (so a code typed in full-width or another
// script's digits reads as the code it is), at most six of them.
QString filterCode(const QString& text);

// How many digits a sign-in code has.
inline constexpr qsizetype kCodeLength = 6;

} // namespace tovani::ui
