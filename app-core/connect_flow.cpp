/*
 * Takes one connect from the request to a tunnel that has carried data. connectSteps() awaits the
 * steps in a fixed order, and the first to return a ConnectEnd skips the rest. They share one
 * ConnectRun, in which the route step leaves the candidates, the tunnel step the primary link and
 * the probes the accepted link. After suspensions the steps compare the run's intent with the
 * model's, so that a newer operation ends the run quietly. Success goes through enterConnected()
 * and failure through endConnect(), and both finish in finishConnect().
 */
#include "app-core/app_core_model.h"

#include "app-core/connect_timing.h"
#include "app-core/vpn_log.h"
#include "kit/api/api_helpers.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_error.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

// Candidates are tried within this time after the tunnel connected.
constexpr auto kVerificationWindow = 15s;

bool usesXhttp(const QString& link) {
    const auto parsed = kit::VlessLink::parse(link);
    // A link that does not parse counts as not using XHTTP, so one such candidate is enough to
    // rule out the retry in avoidFailedTransport().
    return parsed && parsed->network() == u"xhttp";
}

ConnectEnd startFailed(const QString& description) {
    qCCritical(lcVpn, "start failed: %s", qUtf8Printable(description));
    return ConnectEnd::failing(AppAlert::message(description));
}

} // namespace

QCoro::Task<void> AppCoreModel::connect() {
    if (connecting_ || phase_ != Phase::disconnected || !session_) {
        co_return;
    }
    // Set before the first suspension, so a second connect() returns at the test above. The two
    // counters then outdate any operation holding an older intent and any sync still waiting for
    // its answer.
    connecting_ = true;
    const qint64 runIntent = ++intent_;
    ++syncGeneration_;
    co_await runConnect(runIntent);
}

QCoro::Task<void> AppCoreModel::runConnect(qint64 intent) {
    configs_.clear();
    // The run copies the session but holds a reference to intent_, so it notices later changes by
    // itself: a run started with intent 5 stops being current as soon as intent_ becomes 6.
    ConnectRun run(intent, intent_, *session_);
    if (const ConnectStep end = co_await connectSteps(run)) {
        co_await endConnect(run, *end);
    } else {
        enterConnected(run);
    }
}

QCoro::Task<ConnectStep> AppCoreModel::connectSteps(ConnectRun& run) {
    // Start: the phase shows the connect; a blocked device ends it, else the wall clock is stored.
    if (auto end = co_await beginConnect(run)) {
        co_return end;
    }
    // Route: the saved one while the backend must not be asked, else a fresh snapshot.
    if (auto end = co_await chooseRoute(run)) {
        co_return end;
    }
    // Tunnel start: the primary link's configuration runs and the system reports it connected.
    if (auto end = co_await startTunnel(run)) {
        co_return end;
    }
    // Candidate verification: each candidate is probed 2 s after it reached the tunnel.
    if (auto end = co_await verifyCandidates(run)) {
        co_return end;
    }
    // No candidate carried data: on XHTTP alone, a new route that avoids it.
    if (auto end = co_await avoidFailedTransport(run)) {
        co_return end;
    }
    // Accept: the working candidate becomes the primary link, the fallbacks follow it.
    if (auto end = co_await acceptCandidate(run)) {
        co_return end;
    }
    // The on-demand rule takes the switch's value now: the start read it earlier.
    co_return co_await followAlwaysOn(run);
}

QCoro::Task<ConnectStep> AppCoreModel::beginConnect(ConnectRun& run) {
    setPhase(Phase::connecting);
    setUsingSavedRoute(false);
    if (run.working.deviceBlocked) {
        co_return ConnectEnd::failing(AppAlert::deviceLimit(run.working.deviceLimit));
    }
    run.working.noteWallClock(clock_);
    co_await persistSession(run.working);
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    co_return std::nullopt;
}

QCoro::Task<ConnectStep> AppCoreModel::chooseRoute(ConnectRun& run) {
    const bool savedUsable = run.working.lastGoodUsable(clock_);
    // Both conditions are needed: during a back-off without a usable saved route the backend is
    // asked all the same, as there is nothing else to connect with.
    if (backoff_.isBackingOff(now()) && savedUsable) {
        run.takeSavedRoute();
        co_return std::nullopt;
    }
    const kit::NetworkState network = network_->current();
    const kit::SubSnapshot snapshot =
        co_await api_.fetchSubSnapshot(run.working.token, network.type, network.generation,
                                       std::nullopt, std::nullopt, requestedExitCountry(), false);
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    backoff_.record(snapshot.status, snapshot.retryAfter, now(), random_);
    const int status = snapshot.status;
    if (status == 200) {
        co_return co_await takeSnapshotRoute(run, snapshot);
    }
    // Ends without an alert of its own, because applyUnauthorized() has already handled the
    // expired session.
    if (status == 401) {
        co_await applyUnauthorized();
        co_return ConnectEnd::silently();
    }
    if (status == 409) {
        const kit::Session blocked = co_await applyDeviceLimit(run.working, snapshot.limit);
        co_return ConnectEnd::failing(AppAlert::deviceLimit(blocked.deviceLimit));
    }
    // Only a retryable status may fall back to the saved route; any other failure ends the connect
    // even if that route is usable.
    if (kit::isRetryableStatus(status)) {
        // Asked again: the route may have aged past its lifetime during the request.
        if (!run.working.lastGoodUsable(clock_)) {
            co_return ConnectEnd::failing(AppAlert::connectFailed(status == -1));
        }
        run.takeSavedRoute();
        co_return std::nullopt;
    }
    co_return ConnectEnd::failing(AppAlert::connectFailed(false));
}

QCoro::Task<ConnectStep> AppCoreModel::takeSnapshotRoute(ConnectRun& run,
                                                         const kit::SubSnapshot& snapshot) {
    // Tested before apply(), so an answer without any link does not overwrite the links the
    // session holds.
    if (!snapshot.config && snapshot.configs.isEmpty()) {
        co_return ConnectEnd::failing(AppAlert::connectFailed(false));
    }
    run.working.apply(snapshot, std::nullopt, clock_);
    co_await persistSession(run.working);
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    applyLocationOutcome(snapshot.location);
    run.policy = snapshot.routePolicy;
    run.candidateSource = snapshot.configs;
    co_return std::nullopt;
}

QCoro::Task<ConnectStep> AppCoreModel::startTunnel(ConnectRun& run) {
    // The link is read from session_, not from run.working, so the route step has to persist its
    // session before this step runs.
    if (!session_ || !session_->configLink || session_->configLink->isEmpty()) {
        co_return ConnectEnd::failing(AppAlert::connectFailed(false));
    }
    run.primary = *session_->configLink;
    if (!tunnel_->hasManager() && !co_await tunnel_->prepare()) {
        co_return ConnectEnd::failing(AppAlert::vpnPermission());
    }
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    // A primary configuration that does not build stops the tunnel too.
    run.stopsTunnel = true;
    QString config;
    std::optional<QString> buildError;
    // A primary link that does not build ends the connect here, while later candidates that do not
    // build are merely skipped in verifyCandidates().
    try {
        config = makeConfig(run.primary);
    } catch (const kit::XrayConfigError& error) {
        buildError = error.description();
    }
    if (buildError) {
        co_return startFailed(*buildError);
    }
    if (const auto error =
            co_await tunnel_->start(config, fallbackConfigs(run.primary), settings_->alwaysOn())) {
        co_return startFailed(localizedDescription(*error));
    }
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    // The wait can also fail because a newer operation took over. The alert is therefore
    // conditional: endConnect() stops the tunnel first and only then tests whether the run is
    // still current.
    if (!co_await waitForTunnel(true, run.intent, kConnectTimeout) || !run.isCurrent()) {
        // Another tunnel holding the computer is told as such: trying again cannot help.
        const auto refusal = tunnel_->refusal();
        co_return ConnectEnd::failingIfCurrent(refusal ? AppAlert::refused(*refusal)
                                                       : AppAlert::connectFailed(false));
    }
    co_return std::nullopt;
}

QCoro::Task<ConnectStep> AppCoreModel::verifyCandidates(ConnectRun& run) {
    // One deadline covers all candidates. If each probe fails after 3 s and reloads take no time,
    // a candidate costs 2 + 3 = 5 s, so three are tried and the check at 15 s stops the fourth.
    const platform::Millis deadline = clock_.now() + kVerificationWindow;
    // The primary link comes first because its configuration is the one already running.
    // startTunnel() made sure it is not empty, so index 0 exists.
    run.candidates = kit::distinctLinks(QStringList{run.primary} + run.candidateSource);
    qsizetype index = 0;
    for (;;) {
        const QString candidate = run.candidates[index];
        if (!co_await sleep(run.intent, kProbeSpacing)) {
            co_return ConnectEnd::silently();
        }
        const bool works = co_await probeRoute(candidate, run.policy, deadline, run.intent);
        reportProbe(run, candidate, works);
        if (works) {
            run.accepted = candidate;
            co_return std::nullopt;
        }
        // The next candidate that builds goes into the running tunnel.
        std::optional<QString> next;
        while (!next) {
            // Running out of candidates or of time is not an end of the run: `accepted` stays
            // empty, and avoidFailedTransport() decides what follows.
            if (++index >= run.candidates.size()) {
                co_return std::nullopt;
            }
            if (!run.isCurrent()) {
                co_return ConnectEnd::silently();
            }
            if (clock_.now() >= deadline) {
                co_return std::nullopt;
            }
            next = tryMakeConfig(run.candidates[index]);
        }
        // The tunnel stays up while its configuration is exchanged; the loop then pauses again
        // before probing, so that the probe does not meet the previous route.
        co_await tunnel_->reload(*next, fallbackConfigs(run.candidates[index]));
    }
}

void AppCoreModel::reportProbe(const ConnectRun& run, const QString& candidate, bool works) {
    if (!run.policy || !run.policy->diagnosticContextId || !session_) {
        return;
    }
    // The ordinal is the position in the backend's list, not in the order of probing. With a list
    // of A, B, C and B as primary, B is probed first but reported as 1, and A second but reported
    // as 0. A primary missing from the list is not reported.
    if (const qsizetype ordinal = run.candidateSource.indexOf(candidate); ordinal >= 0) {
        reportRouteOutcome(session_->token, *run.policy->diagnosticContextId, int(ordinal), works);
    }
}

QCoro::Task<ConnectStep> AppCoreModel::avoidFailedTransport(ConnectRun& run) {
    if (run.accepted) {
        co_return std::nullopt;
    }
    // Looks at all candidates, including those the deadline left unprobed. A single link on
    // another transport means no reconnect is tried, and the connect fails below.
    if (std::all_of(run.candidates.begin(), run.candidates.end(), usesXhttp)) {
        std::optional<QString> host;
        if (const auto parsed = kit::VlessLink::parse(run.primary)) {
            host = parsed->host();
        }
        run.accepted = co_await reconnectAvoidingTransport(host, run.intent);
    }
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    if (!run.accepted) {
        co_return ConnectEnd::failing(AppAlert::connectFailed(false));
    }
    co_return std::nullopt;
}

QCoro::Task<ConnectStep> AppCoreModel::acceptCandidate(ConnectRun& run) {
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    // The copy is taken from session_ rather than run.working, so session changes made during the
    // probes survive. `accepted` has a value here, since avoidFailedTransport() ends the run
    // without one.
    if (session_ && session_->configLink != run.accepted) {
        kit::Session updated = *session_;
        updated.configLink = run.accepted;
        co_await persistSession(updated);
        if (!run.isCurrent()) {
            co_return ConnectEnd::silently();
        }
    }
    co_await tunnel_->setFallbacks(fallbackConfigs(*run.accepted));
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    co_return std::nullopt;
}

QCoro::Task<ConnectStep> AppCoreModel::followAlwaysOn(ConnectRun& run) {
    // A switch turned on during the write is not applied by setAlwaysOn() before
    // the phase is connected, so the rule is written until it holds the last value.
    // A run a disconnect took over writes nothing: its stop turned the rule off.
    std::optional<bool> written;
    // `written` starts empty and so differs from both true and false: a current run writes at
    // least once. If the switch goes from off to on during that write, false no longer matches and
    // a second write follows.
    while (run.isCurrent() && written != settings_->alwaysOn()) {
        written = settings_->alwaysOn();
        co_await tunnel_->setOnDemand(*written);
    }
    if (!run.isCurrent()) {
        co_return ConnectEnd::silently();
    }
    co_return std::nullopt;
}

// Has no suspension point, so no other operation can slip in between these changes. Counters and
// traffic samples of an earlier connection are cleared before the new one is shown.
void AppCoreModel::enterConnected(const ConnectRun& run) {
    setUsingSavedRoute(run.savedRoute);
    setPhase(Phase::connected);
    setConnectedAt(tunnelConnectedAtOrNow());
    lastTraffic_.reset();
    lastBlocked_.reset();
    setSessionUp(0);
    setSessionDown(0);
    startGeoLookup(true);
    analytics_->track(AnalyticsEvent::vpnConnect,
                      {{QStringLiteral("saved_route"),
                        run.savedRoute ? QStringLiteral("1") : QStringLiteral("0")}});
    if (run.savedRoute) {
        analytics_->track(AnalyticsEvent::connectedWithLastGoodConfig);
    }
    finishConnect();
}

QCoro::Task<void> AppCoreModel::endConnect(const ConnectRun& run, ConnectEnd end) {
    // connecting_ is still set during this wait, so a new connect() cannot start on a tunnel that
    // is being stopped.
    if (run.stopsTunnel) {
        co_await tunnel_->stop();
    }
    if (end.alert && (!end.onlyIfCurrent || run.isCurrent())) {
        connectFailed(*end.alert);
    }
    finishConnect();
}

void AppCoreModel::finishConnect() {
    // Both outcomes of a run must come through here; otherwise connecting_ would stay set, and
    // later calls of connect() and sync() would return at once.
    connecting_ = false;
    applyTunnelStatus();
}

} // namespace tovani::app_core
