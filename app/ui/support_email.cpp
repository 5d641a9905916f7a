/*
 * Builds a mailto address from the configured support address and passes it to the model.
 */
#include "app/ui/support_email.h"

#include <QUrl>

#include "app/ui/core_model.h"
#include "kit/app_constants.h"

namespace tovani::ui {

void openSupportEmail(CoreModel& model) {
    model.openURL(QUrl(QStringLiteral("mailto:") + kit::AppConstants::supportEmail()));
}

} // namespace tovani::ui
