/*
 * Supplies the about tab from the application's constants, and builds the rating link by placing
 * the store id between a fixed address and the query for a review.
 */
#include "app/ui/settings/about_info.h"

#include "kit/api/app_constants.h"

namespace tovani::ui {

QString AboutInfo::version() {
    return kit::AppConstants::versionString();
}

QUrl AboutInfo::termsURL() {
    return kit::AppConstants::termsURL();
}

QUrl AboutInfo::privacyURL() {
    return kit::AppConstants::privacyURL();
}

QUrl AboutInfo::ratingURL() {
    return ratingURL(kit::AppConstants::appStoreID());
}

QUrl AboutInfo::ratingURL(const QString& storeID) {
    // Strict parsing makes a malformed id yield an invalid URL instead of a silently repaired one.
    return QUrl(QStringLiteral("https://apps.apple.com/app/id") + storeID +
                    QStringLiteral("?action=write-review"),
                QUrl::StrictMode);
}

} // namespace tovani::ui
