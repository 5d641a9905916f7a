#pragma once

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

#include "app-core/phase.h"
#include "kit/api/answers/geo_info.h"
#include "kit/account/session.h"

namespace tovani::ui {

class CoreModel;

// What the support e-mail reports about this installation, read at the
// moment the user asks for it.
struct SupportEmailFacts {
    std::optional<kit::Session> session;
    app_core::Phase phase = app_core::Phase::disconnected;
    std::optional<kit::GeoInfo> exitGeo;
    std::optional<kit::GeoInfo> homeGeo;
    QString deviceName;
    // The localized line that invites the user to write above the details.
    QString prompt;
    QString version;
    // The running system's pretty name ("Debian GNU/Linux 12 (bookworm)").
    QString systemVersion;
};

// The message's body: two empty lines for the user's text, then the
// details. Carries the connection's host and transport, never the link or a
// token.
QString supportEmailBody(const SupportEmailFacts& facts);

// "mailto:<support address>?subject=...&body=...", every value
// percent-encoded as a URL query requires (a blank is %20, never "+").
QUrl supportEmailURL(const SupportEmailFacts& facts);

// Opens the user's mail program with a message to support about this
// installation (the home view's support link, the about tab); false when the
// desktop has no mail program.
QCoro::Task<bool> openSupportEmail(CoreModel& model);

} // namespace tovani::ui
