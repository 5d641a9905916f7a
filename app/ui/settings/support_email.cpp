/*
 * Builds a message to support in three steps: openSupportEmail reads the facts from the model,
 * supportEmailBody turns them into lines, and supportEmailURL packs them into a mailto URL for the
 * desktop. The first two steps of building work on the plain facts alone, so the text can be
 * produced without a model.
 */
#include "app/ui/settings/support_email.h"

#include <QStringList>
#include <QSysInfo>

#include "app/ui/model/core_model.h"
#include "app/ui/style/localized.h"
#include "kit/api/app_constants.h"
#include "kit/route/vless_link.h"

namespace tovani::ui {

namespace {

// Support's mail filters sort on the subject and the line prefixes, which
// name the platform the app runs on.
const QString kSubject = QStringLiteral("Tovani Linux");

// There is no default case, so a compiler can warn about a phase without a name; a value outside
// the enum gives an empty string.
QString phaseName(app_core::Phase phase) {
    switch (phase) {
    case app_core::Phase::disconnected:
        return QStringLiteral("disconnected");
    case app_core::Phase::connecting:
        return QStringLiteral("connecting");
    case app_core::Phase::connected:
        return QStringLiteral("connected");
    case app_core::Phase::disconnecting:
        return QStringLiteral("disconnecting");
    }
    return QString();
}

QByteArray queryValue(const QString& value) {
    // Only the unreserved characters stay as they are, so "&", "#", "+" and
    // "=" inside a value cannot split or end it.
    return QUrl::toPercentEncoding(value);
}

// Wraps a plain false in a task, so openSupportEmail can return early without being a coroutine
// itself.
QCoro::Task<bool> notOpened() {
    co_return false;
}

} // namespace

QString supportEmailBody(const SupportEmailFacts& facts) {
    // Stays empty without a session, without a link or when the link cannot be parsed; the VPN
    // line then shows dashes for node and transport.
    std::optional<kit::VlessLink> link;
    if (facts.session && facts.session->configLink) {
        link = kit::VlessLink::parse(*facts.session->configLink);
    }
    // The exit place wins over the home place. With an exit in Amsterdam the line reads "Geo: NL
    // Amsterdam"; with neither place known it holds a dash and no city.
    const auto& geo = facts.exitGeo ? facts.exitGeo : facts.homeGeo;
    const QString dash = QStringLiteral("-");

    const QStringList lines{
        QString(),
        QString(),
        QStringLiteral("\u2014 ") + facts.prompt + QStringLiteral(" \u2014"),
        QStringLiteral("App: Tovani Linux ") + facts.version,
        QStringLiteral("Linux: ") + facts.systemVersion,
        QStringLiteral("Device: ") + facts.deviceName,
        QStringLiteral("Account: ") + (facts.session ? facts.session->accountId : dash) +
            QStringLiteral(" (") + (facts.session ? facts.session->authMethod : dash) +
            QStringLiteral(")"),
        QStringLiteral("VPN: ") + phaseName(facts.phase) + QStringLiteral(" node=") +
            (link ? link->host() : dash) + QStringLiteral(" transport=") +
            (link ? link->network() : dash),
        QStringLiteral("Geo: ") + (geo ? geo->countryCode : dash) + QStringLiteral(" ") +
            (geo ? geo->city : QString()),
    };
    return lines.join(QLatin1Char('\n'));
}

QUrl supportEmailURL(const SupportEmailFacts& facts) {
    // The `@` is restored in the address alone; in the subject and body it stays encoded. A blank
    // becomes %20 and a line break %0A.
    const QByteArray encoded = QByteArrayLiteral("mailto:") +
                               queryValue(kit::AppConstants::supportEmail()).replace("%40", "@") +
                               QByteArrayLiteral("?subject=") + queryValue(kSubject) +
                               QByteArrayLiteral("&body=") + queryValue(supportEmailBody(facts));
    // The bytes are encoded already, so they are parsed as such and not encoded twice.
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QCoro::Task<bool> openSupportEmail(CoreModel& model) {
    SupportEmailFacts facts;
    facts.session = model.session();
    // Goes through int because the model's phase is converted to the core's enum by number, so the
    // two must keep the same values.
    facts.phase = app_core::Phase(int(model.phase()));
    facts.exitGeo = model.exitGeoInfo();
    facts.homeGeo = model.homeGeoInfo();
    facts.deviceName = model.deviceName();
    facts.prompt = localized(QStringLiteral("supportEmailPrompt"));
    facts.version = kit::AppConstants::versionString();
    facts.systemVersion = QSysInfo::prettyProductName();

    QUrl url = supportEmailURL(facts);
    if (!url.isValid()) {
        return notOpened();
    }
    return model.openURL(std::move(url));
}

} // namespace tovani::ui
