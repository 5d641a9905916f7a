#include "app-core/app_core_model.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "app-core/seconds.h"
#include "app-core/vpn_log.h"
#include "platform/runtime/async.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

// A capability this close to its expiry is not worth another poll.
constexpr auto kProvisioningExpiryMargin = 5s;

const QString kDeepLinkScheme = QStringLiteral("tovani");
const QString kConnectRoute = QStringLiteral("connect");
const QString kWebRoutePrefix = QStringLiteral("go");

// The URL's path split at "/", each component decoded on its own, empty
// components left out.
QStringList pathComponents(const QUrl& url) {
    QStringList components;
    const QString encoded = url.path(QUrl::FullyEncoded);
    for (const QString& part : encoded.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        components.append(QUrl::fromPercentEncoding(part.toUtf8()));
    }
    return components;
}

// The scheme as the text spells it: QUrl lower-cases it.
QString writtenScheme(const QString& text) {
    return text.left(std::max<qsizetype>(text.indexOf(u':'), 0));
}

// The host as the text spells it, decoded; empty without an authority. QUrl
// lower-cases it.
QString writtenHost(const QString& text, const QString& scheme) {
    const QStringView rest = QStringView(text).sliced(scheme.size() + 1);
    if (!rest.startsWith(u"//")) {
        return QString();
    }
    QStringView authority = rest.sliced(2);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        if (authority[i] == u'/' || authority[i] == u'?' || authority[i] == u'#') {
            authority.truncate(i);
            break;
        }
    }
    QStringView host = authority.sliced(authority.lastIndexOf(u'@') + 1);
    if (host.startsWith(u'[')) {
        host.truncate(host.indexOf(u']') + 1);
    } else if (const qsizetype colon = host.indexOf(u':'); colon >= 0) {
        host.truncate(colon);
    }
    return QUrl::fromPercentEncoding(host.toUtf8());
}

// The app's own links name the route in the host; web links carry it in the
// path, optionally below "go". Scheme and host compare as written.
QStringList deepLinkRoute(const QString& text) {
    const QUrl url(text);
    if (!url.isValid()) {
        return {};
    }
    QStringList route = pathComponents(url);
    const QString scheme = writtenScheme(text);
    if (scheme == kDeepLinkScheme) {
        route.prepend(writtenHost(text, scheme));
        return route;
    }
    while (!route.isEmpty() && route.front() == kWebRoutePrefix) {
        route.removeFirst();
    }
    return route;
}

} // namespace

QCoro::Task<void> AppCoreModel::completeSignIn(kit::AuthResult result, QString method) {
    QPointer<AppCoreModel> self(this);
    const kit::Session session(result, method);
    co_await persistSession(session);
    if (!self) {
        co_return;
    }
    co_await store_.saveProvisioning(std::nullopt);
    if (!self) {
        co_return;
    }
    settings_->setOnboarded(true);
    analytics_->identify(result.accountId);
    analytics_->track(AnalyticsEvent::login, {{QStringLiteral("method"), method}});
    co_await sync(true);
}

QCoro::Task<void> AppCoreModel::persistSession(kit::Session session) {
    setSession(session);
    if (!co_await store_.save(session)) {
        qCCritical(lcVpn) << "session save failed";
    }
}

QCoro::Task<std::optional<kit::AuthResult>>
AppCoreModel::pollProvisioning(kit::ProvisioningCapability capability) {
    QPointer<AppCoreModel> self(this);
    // Kept so that a restart can resume the wait.
    co_await store_.saveProvisioning(capability);
    if (!self) {
        co_return std::nullopt;
    }
    int attempt = 0;
    for (;;) {
        const double nowSeconds = now().toMSecsSinceEpoch() / 1000.0;
        // Written so that an expiry that is not a number also ends the wait.
        if (!(capability.expiresAt + toSeconds(kProvisioningExpiryMargin) > nowSeconds)) {
            co_return std::nullopt;
        }
        const double delay =
            kit::ControlPlaneBackoff::reconnectDelay(attempt, [this] { return random(); });
        co_await clock_.sleep(fromSeconds(delay));

        const kit::AuthOutcome outcome = co_await api_.pollProvisioning(capability);
        if (const auto* result = std::get_if<kit::AuthResult>(&outcome)) {
            co_await store_.saveProvisioning(std::nullopt);
            co_return std::optional<kit::AuthResult>(*result);
        }
        if (const auto* pending = std::get_if<kit::ProvisioningCapability>(&outcome)) {
            capability = *pending;
            attempt = 0;
            continue;
        }
        if (std::get<kit::AuthError>(outcome).kind == kit::AuthError::Kind::unavailable) {
            co_await store_.saveProvisioning(std::nullopt);
            co_return std::nullopt;
        }
        ++attempt;
    }
}

QCoro::Task<void> AppCoreModel::signOut() {
    const std::optional<QString> token =
        session_ ? std::optional<QString>(session_->token) : std::nullopt;
    co_await clearLocalAccount();
    if (token) {
        co_await api_.logout(*token);
    }
}

QCoro::Task<bool> AppCoreModel::deleteAccount() {
    if (!session_) {
        co_return false;
    }
    const QString token = session_->token;
    const bool deleted = co_await api_.deleteAccount(token);
    if (!deleted) {
        co_return false;
    }
    co_await clearLocalAccount();
    co_return true;
}

QCoro::Task<void> AppCoreModel::clearLocalAccount() {
    // Before the first suspension, so a connect or sync that resumes later drops its work.
    ++intent_;
    ++syncGeneration_;
    QPointer<AppCoreModel> self(this);
    // The keychain takes the clear before any later save; the session leaves
    // memory at once, so no flow saves it again meanwhile.
    QCoro::Task<void> cleared = store_.clear();
    setSession(std::nullopt);
    setPhase(Phase::disconnected);
    setConnectedAt(std::nullopt);
    setExitGeo(std::nullopt);
    setExitNotice(std::nullopt);
    exitCountrySnoozeUntil_.reset();
    settings_->setNativeFailoverSequence(0);
    settings_->setExitCountry(QString());
    settings_->flush();
    analytics_->identify(std::nullopt);
    co_await std::move(cleared);
    if (!self) {
        co_return;
    }
    co_await tunnel_->remove();
    startGeoLookup(false);
}

QCoro::Task<void> AppCoreModel::handleSessionExpired() {
    co_await clearLocalAccount();
    setAlert(AppAlert::sessionExpired());
}

void AppCoreModel::handleURL(const QString& text) {
    // Until bootstrap has read the account and the tunnel, a connect would
    // find no session: the latest link waits for them.
    if (!ready_) {
        pendingLink_ = text;
        return;
    }
    const QStringList route = deepLinkRoute(text);
    if (route.isEmpty() || route.front() != kConnectRoute) {
        return;
    }
    // Like a button press: the connect runs from the event loop, not inside the caller.
    platform::spawnLater(this, [this] { return connect(); });
}

} // namespace tovani::app_core
