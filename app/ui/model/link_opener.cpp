/*
 * Starts a link through the core model and turns the yes or no that comes back into the text the
 * view shows. Both ways of opening end in follow(), which runs on after the call has returned;
 * without a core neither does anything.
 */
#include "app/ui/model/link_opener.h"

#include "app/ui/settings/support_email.h"
#include "app/ui/style/localized.h"
#include "kit/api/app_constants.h"
#include "platform/runtime/async.h"

namespace tovani::ui {

LinkOpener::LinkOpener(QObject* parent) : QObject(parent) {}

QString LinkOpener::missingProgramText(const QUrl& url) {
    // QUrl keeps the scheme in lower case, so "MAILTO:" matches too.
    if (url.scheme() == QLatin1String("mailto")) {
        return localized(QStringLiteral("noMailProgram"),
                         {{QStringLiteral("address"), kit::AppConstants::supportEmail()}});
    }
    return localized(QStringLiteral("noWebBrowser"));
}

void LinkOpener::setCore(CoreModel* core) {
    if (core_ != core) {
        core_ = core;
        emit coreChanged();
    }
}

void LinkOpener::setProblem(const QString& problem) {
    if (problem_ != problem) {
        problem_ = problem;
        emit problemChanged();
    }
}

void LinkOpener::open(const QUrl& url) {
    if (core_) {
        platform::spawn(follow(this, core_->openURL(url), missingProgramText(url)));
    }
}

void LinkOpener::openSupportEmail() {
    if (core_) {
        // The bare "mailto:" just picks the mail text; the address in it comes from AppConstants.
        platform::spawn(follow(this, ui::openSupportEmail(*core_),
                               missingProgramText(QUrl(QStringLiteral("mailto:")))));
    }
}

QCoro::Task<> LinkOpener::follow(QPointer<LinkOpener> self, QCoro::Task<bool> opening,
                                 QString failure) {
    if (self) {
        self->setProblem({});
    }
    const bool opened = co_await std::move(opening);
    // The view may have closed during the wait, which leaves the pointer null, hence the second
    // check.
    if (self) {
        self->setProblem(opened ? QString() : failure);
    }
}

} // namespace tovani::ui
