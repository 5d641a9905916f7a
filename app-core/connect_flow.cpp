#include "app-core/app_core_model.h"

#include "app-core/vpn_log.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_error.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

constexpr double kConnectTimeout = 15.0;
constexpr auto kVerificationWindow = 15s;
constexpr double kProbeSpacing = 2.0;

// The route one connect run uses.
struct ChosenRoute {
    bool saved = false;
    std::optional<kit::RoutePolicy> policy;
    QStringList candidateSource;
};

bool usesXhttp(const QString& link) {
    const auto parsed = kit::VlessLink::parse(link);
    return parsed && parsed->network() == u"xhttp";
}

} // namespace

QCoro::Task<void> AppCoreModel::connect() {
    if (connecting_ || phase_ != Phase::disconnected || !session_) {
        co_return;
    }
    connecting_ = true;
    const qint64 runIntent = ++intent_;
    ++syncGeneration_;
    co_await runConnect(runIntent);
}

void AppCoreModel::finishConnect() {
    connecting_ = false;
    applyTunnelStatus();
}

void AppCoreModel::failConnect(const AppAlert& alert) {
    connectFailed(alert);
    finishConnect();
}

QCoro::Task<void> AppCoreModel::stopAndFinish() {
    co_await tunnel_->stop();
    finishConnect();
}

QCoro::Task<void> AppCoreModel::stopAndFail(AppAlert alert) {
    co_await tunnel_->stop();
    failConnect(alert);
}

QCoro::Task<void> AppCoreModel::runConnect(qint64 runIntent) {
    configs_.clear();
    kit::Session working = *session_;
    setPhase(Phase::connecting);
    setUsingSavedRoute(false);

    if (working.deviceBlocked) {
        failConnect(AppAlert::deviceLimit(working.deviceLimit));
        co_return;
    }
    working.noteWallClock(clock_);
    co_await persistSession(working);
    if (!isCurrent(runIntent)) {
        finishConnect();
        co_return;
    }

    // Route: the saved one while the backend must not be asked, else a fresh snapshot.
    ChosenRoute route;
    const bool savedUsable = working.lastGoodUsable(clock_);
    if (backoff_.isBackingOff(now()) && savedUsable) {
        route.saved = true;
        route.candidateSource = working.configCandidates;
    } else {
        const kit::NetworkState network = network_->current();
        const kit::SubSnapshot snapshot = co_await api_.fetchSubSnapshot(
            working.token, network.type, network.generation, std::nullopt, std::nullopt,
            requestedExitCountry(), false);
        if (!isCurrent(runIntent)) {
            finishConnect();
            co_return;
        }
        backoff_.record(snapshot.status, snapshot.retryAfter, now(), random_);
        const int status = snapshot.status;
        if (status == 200) {
            if (!snapshot.config && snapshot.configs.isEmpty()) {
                failConnect(AppAlert::connectFailed(false));
                co_return;
            }
            working.apply(snapshot, std::nullopt, clock_);
            co_await persistSession(working);
            if (!isCurrent(runIntent)) {
                finishConnect();
                co_return;
            }
            applyLocationOutcome(snapshot.location);
            route.policy = snapshot.routePolicy;
            route.candidateSource = snapshot.configs;
        } else if (status == 401) {
            setPhase(Phase::disconnected);
            co_await handleSessionExpired();
            finishConnect();
            co_return;
        } else if (status == 409) {
            working.deviceBlocked = true;
            if (snapshot.limit) {
                working.deviceLimit = *snapshot.limit;
            }
            co_await persistSession(working);
            failConnect(AppAlert::deviceLimit(working.deviceLimit));
            co_return;
        } else if (status == -1 || status == 429 || status >= 500) {
            // Asked again: the route may have aged past its lifetime during the request.
            if (!working.lastGoodUsable(clock_)) {
                failConnect(AppAlert::connectFailed(status == -1));
                co_return;
            }
            route.saved = true;
            route.candidateSource = working.configCandidates;
        } else {
            failConnect(AppAlert::connectFailed(false));
            co_return;
        }
    }

    // Tunnel start.
    if (!session_ || !session_->configLink || session_->configLink->isEmpty()) {
        failConnect(AppAlert::connectFailed(false));
        co_return;
    }
    const QString primary = *session_->configLink;
    if (!tunnel_->hasManager() && !co_await tunnel_->prepare()) {
        failConnect(AppAlert::vpnPermission());
        co_return;
    }
    if (!isCurrent(runIntent)) {
        finishConnect();
        co_return;
    }
    QString config;
    std::optional<QString> buildError;
    try {
        config = makeConfig(primary);
    } catch (const kit::XrayConfigError& error) {
        buildError = error.description();
    }
    if (buildError) {
        qCCritical(lcVpn, "start failed: %s", qUtf8Printable(*buildError));
        co_await stopAndFail(AppAlert::message(*buildError));
        co_return;
    }
    if (const auto error =
            co_await tunnel_->start(config, fallbackConfigs(primary), settings_->alwaysOn())) {
        const QString description = localizedDescription(*error);
        qCCritical(lcVpn, "start failed: %s", qUtf8Printable(description));
        co_await stopAndFail(AppAlert::message(description));
        co_return;
    }
    if (!isCurrent(runIntent)) {
        co_await stopAndFinish();
        co_return;
    }
    if (!co_await waitForTunnel(true, runIntent, kConnectTimeout) || !isCurrent(runIntent)) {
        co_await tunnel_->stop();
        if (isCurrent(runIntent)) {
            connectFailed(AppAlert::connectFailed(false));
        }
        finishConnect();
        co_return;
    }

    // Candidate verification: each candidate is probed 2 s after it reached the tunnel.
    const platform::Millis deadline = clock_.now() + kVerificationWindow;
    const QStringList candidates = kit::distinctLinks(QStringList{primary} + route.candidateSource);
    std::optional<QString> accepted;
    qsizetype index = 0;
    bool exhausted = false;
    while (!accepted && !exhausted) {
        const QString candidate = candidates[index];
        if (!co_await sleep(runIntent, kProbeSpacing)) {
            co_await stopAndFinish();
            co_return;
        }
        const bool works = co_await probeRoute(candidate, route.policy, deadline, runIntent);
        if (route.policy && route.policy->diagnosticContextId && session_) {
            if (const qsizetype ordinal = route.candidateSource.indexOf(candidate); ordinal >= 0) {
                reportRouteOutcome(session_->token, *route.policy->diagnosticContextId,
                                   int(ordinal), works);
            }
        }
        if (works) {
            accepted = candidate;
            break;
        }
        // The next candidate that builds goes into the running tunnel.
        for (;;) {
            ++index;
            if (index >= candidates.size()) {
                exhausted = true;
                break;
            }
            if (!isCurrent(runIntent)) {
                co_await stopAndFinish();
                co_return;
            }
            if (clock_.now() >= deadline) {
                exhausted = true;
                break;
            }
            if (const auto next = tryMakeConfig(candidates[index])) {
                co_await tunnel_->reload(*next, fallbackConfigs(candidates[index]));
                break;
            }
        }
    }

    if (!accepted) {
        if (std::all_of(candidates.begin(), candidates.end(), usesXhttp)) {
            std::optional<QString> host;
            if (const auto parsed = kit::VlessLink::parse(primary)) {
                host = parsed->host();
            }
            accepted = co_await reconnectAvoidingTransport(host, runIntent);
            if (!isCurrent(runIntent)) {
                co_await stopAndFinish();
                co_return;
            }
        } else if (!isCurrent(runIntent)) {
            co_await stopAndFinish();
            co_return;
        }
        if (!accepted) {
            co_await stopAndFail(AppAlert::connectFailed(false));
            co_return;
        }
    }

    // Accept the candidate.
    if (!isCurrent(runIntent)) {
        co_await stopAndFinish();
        co_return;
    }
    if (session_ && session_->configLink != accepted) {
        kit::Session updated = *session_;
        updated.configLink = accepted;
        co_await persistSession(updated);
    }
    co_await tunnel_->setFallbacks(fallbackConfigs(*accepted));

    setUsingSavedRoute(route.saved);
    setPhase(Phase::connected);
    setConnectedAt(tunnelConnectedAtOrNow());
    lastTraffic_.reset();
    lastBlocked_.reset();
    setSessionUp(0);
    setSessionDown(0);
    startGeoLookup(true);
    analytics_->track(
        AnalyticsEvent::vpnConnect,
        {{QStringLiteral("saved_route"), route.saved ? QStringLiteral("1") : QStringLiteral("0")}});
    if (route.saved) {
        analytics_->track(AnalyticsEvent::connectedWithLastGoodConfig);
    }
    finishConnect();
}

} // namespace tovani::app_core
