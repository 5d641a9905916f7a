/*
 * Answers with the app's text for an English one through a single process-wide lookup that can be
 * replaced, and falls back to the English text itself.
 */
#include "app-core/localized_string.h"

#include <QCoreApplication>

namespace tovani::app_core {

namespace {

QString translatorLookup(const QString& english) {
    const auto key = english.toUtf8();
    return QCoreApplication::translate("Localizable", key.constData());
}

StringLookup& currentLookup() {
    // Built on first use, so a caller during static initialisation still finds the default.
    static StringLookup lookup = translatorLookup;
    return lookup;
}

} // namespace

void setStringLookup(StringLookup lookup) {
    currentLookup() = lookup ? std::move(lookup) : StringLookup(translatorLookup);
}

QString localizedString(const QString& english) {
    const auto& lookup = currentLookup();
    const auto text = lookup ? lookup(english) : QString();
    return text.isEmpty() ? english : text;
}

} // namespace tovani::app_core
