/*
 * Builds tunnel configurations from links and proves that a route carries traffic, ending early
 * when a newer intent takes over. Waiting and probing go through an intent-aware sleep, so a
 * superseded flow gives up within about one slice of its wait. The reconnect stops the tunnel,
 * fetches fresh links, starts the first that builds and probes it; each failed link is replaced by
 * a reload of the next until one answers, the links run out or the window closes. The session is
 * updated once a link has passed its probe.
 */
#include "app-core/app_core_model.h"

#include "app-core/connect_timing.h"
#include "app-core/seconds.h"
#include "app-core/vpn_log.h"
#include "kit/probe/probe_failure.h"
#include "platform/runtime/async.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

// The longest a sleeping flow takes to notice that its intent is no longer current.
constexpr auto kSleepSlice = 100ms;
constexpr auto kStatusInterval = 250ms;
constexpr auto kDownTimeout = 5s;
// The reconnect's links are tried within this time after its request.
constexpr auto kReconnectWindow = 15s;
constexpr platform::Millis kMinimumProbeBudget = 1s;

} // namespace

// Throws kit::XrayConfigError for a link that cannot be built; tryMakeConfig turns that into an
// empty value for callers that go through lists.
QString AppCoreModel::makeConfig(const QString& link) const {
    return configs_.build(link, settings_->routingOptions());
}

std::optional<QString> AppCoreModel::tryMakeConfig(const QString& link) const {
    try {
        return makeConfig(link);
    } catch (const kit::XrayConfigError&) {
        return std::nullopt;
    }
}

QStringList AppCoreModel::fallbackConfigs(const QString& primary) const {
    QStringList configs;
    if (!session_) {
        return configs;
    }
    // Keeps the session's order and leaves out links that do not build.
    for (const QString& link : session_->failoverCandidates(primary)) {
        if (auto config = tryMakeConfig(link)) {
            configs.append(std::move(*config));
        }
    }
    return configs;
}

QCoro::Task<bool> AppCoreModel::waitForTunnel(bool connected, qint64 intent,
                                              double timeoutSeconds) {
    return waitForTunnel(connected, intent, fromSeconds(timeoutSeconds));
}

QCoro::Task<bool> AppCoreModel::waitForTunnel(bool connected, qint64 intent,
                                              platform::Millis timeout) {
    const platform::Millis deadline = clock_.now() + timeout;
    for (;;) {
        // Tested before the status, so a zero timeout gives false even when the tunnel is already
        // in the wanted state.
        if (clock_.now() >= deadline || !isCurrent(intent)) {
            co_return false;
        }
        const platform::VpnStatus status = tunnel_->status();
        const bool reached = connected ? status == platform::VpnStatus::connected
                                       : (status == platform::VpnStatus::invalid ||
                                          status == platform::VpnStatus::disconnected);
        if (reached) {
            co_return true;
        }
        // A refused start never comes up.
        if (connected && tunnel_->refusal()) {
            co_return false;
        }
        if (!co_await sleep(intent, kStatusInterval)) {
            co_return false;
        }
    }
}

QCoro::Task<bool> AppCoreModel::sleep(qint64 intent, double seconds) {
    return sleep(intent, fromSeconds(seconds));
}

// Whole slices are slept, so the end may come late: 250 ms takes three slices, 300 ms. A zero or
// negative duration does not wait and just tells whether the intent is current.
QCoro::Task<bool> AppCoreModel::sleep(qint64 intent, platform::Millis duration) {
    const platform::Millis deadline = clock_.now() + duration;
    while (clock_.now() < deadline) {
        if (!isCurrent(intent)) {
            co_return false;
        }
        co_await clock_.sleep(kSleepSlice);
    }
    co_return isCurrent(intent);
}

QCoro::Task<bool> AppCoreModel::probeRoute(QString link, std::optional<kit::RoutePolicy> policy,
                                           platform::Millis deadline, qint64 intent) {
    // Two retries in the policy make three attempts. Without a policy there is one attempt, with
    // the link's own probe deadline and no gap.
    const int attempts = policy ? policy->probeRetries + 1 : 1;
    const double timeout =
        policy && policy->probeDeadline ? *policy->probeDeadline : kit::Probe::deadline(link);
    const double gap = policy ? policy->probeRetryGap : 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!isCurrent(intent)) {
            co_return false;
        }
        // A tunnel that is not running uses up the attempt without a probe.
        if (co_await tunnel_->isRunning()) {
            // With 300 ms left the probe still gets 1 s, so a link loaded near the end of the
            // window has a real chance; the last probe may therefore pass the deadline.
            const double budget = toSeconds(std::max(deadline - clock_.now(), kMinimumProbeBudget));
            const kit::ProbeResult result = co_await probe_->check(probeOrigins_, timeout, budget);
            qCInfo(lcVpn, "probe %s ok=%s %s", qUtf8Printable(result.kind),
                   result.reachable ? "true" : "false",
                   qUtf8Printable(result.failure ? kit::rawValue(*result.failure) : QString()));
            if (result.reachable) {
                co_return true;
            }
        }
        if (attempt == attempts) {
            co_return false;
        }
        // The gap is cut to the time left: a 2 s gap with 0.5 s left waits 0.5 s. Past the
        // deadline it is zero, and the remaining attempts follow without a pause.
        const double left = std::max(toSeconds(deadline - clock_.now()), 0.0);
        if (!co_await sleep(intent, std::min(gap, left))) {
            co_return false;
        }
    }
    // Reached when a negative retry count leaves no attempt to make.
    co_return false;
}

void AppCoreModel::reportRouteOutcome(QString token, QString diagnosticContextId,
                                      int candidateOrdinal, bool success) {
    platform::spawn(reportTask(QPointer<kit::APIClient>(&api_), std::move(token),
                               std::move(diagnosticContextId), candidateOrdinal, success));
}

// Takes its arguments by value because nobody waits for it: the strings must outlive the caller,
// and the client may be gone.
QCoro::Task<void> AppCoreModel::reportTask(QPointer<kit::APIClient> api, QString token,
                                           QString diagnosticContextId, int candidateOrdinal,
                                           bool success) {
    if (api) {
        co_await api->reportRouteOutcome(token, diagnosticContextId, candidateOrdinal, success);
    }
}

QCoro::Task<std::optional<QString>>
AppCoreModel::reconnectAvoidingTransport(std::optional<QString> host, qint64 intent) {
    if (!session_) {
        co_return std::nullopt;
    }
    co_await tunnel_->stop();
    // The result is not used: after the timeout the reconnect goes on, and a superseded intent is
    // caught after the fetch.
    co_await waitForTunnel(false, intent, kDownTimeout);
    if (!session_) {
        co_return std::nullopt;
    }
    const kit::NetworkState network = network_->current();
    const kit::SubSnapshot snapshot =
        co_await api_.fetchSubSnapshot(session_->token, network.type, network.generation, host,
                                       QStringLiteral("xhttp"), requestedExitCountry(), true);
    if (!isCurrent(intent) || snapshot.status != 200) {
        co_return std::nullopt;
    }

    if (!snapshot.config && snapshot.configs.isEmpty()) {
        co_return std::nullopt;
    }
    // The preferred link goes first, or the first of the list when there is none. With config B
    // and configs A, B, distinctLinks is given B, A, B.
    const QStringList links = kit::distinctLinks(
        QStringList{snapshot.config.value_or(snapshot.configs.value(0))} + snapshot.configs);
    const platform::Millis deadline = clock_.now() + kReconnectWindow;
    // The fallbacks for the link at `index`: for the second of three links, the first and the
    // third, where they build. Links that failed their probe stay among them.
    const auto othersOf = [this, &links](qsizetype index) {
        QStringList configs;
        for (qsizetype other = 0; other < links.size(); ++other) {
            if (other == index) {
                continue;
            }
            if (auto config = tryMakeConfig(links[other])) {
                configs.append(std::move(*config));
            }
        }
        return configs;
    };
    // The next link at or after `from` whose configuration builds.
    const auto nextBuilding = [this, &links](qsizetype from) {
        for (qsizetype index = from; index < links.size(); ++index) {
            if (auto config = tryMakeConfig(links[index])) {
                return std::make_pair(index, std::move(*config));
            }
        }
        return std::make_pair(qsizetype(-1), QString());
    };

    auto [index, config] = nextBuilding(0);
    if (index < 0) {
        co_return std::nullopt;
    }
    // The tunnel was stopped above, so the first link that builds starts it,
    // whatever its place in the list: a reload would reach no running engine.
    if (co_await tunnel_->start(config, othersOf(index), settings_->alwaysOn())) {
        co_return std::nullopt;
    }
    // The failure returns from here on do not stop the tunnel that was started.
    if (!co_await waitForTunnel(true, intent, kConnectTimeout)) {
        co_return std::nullopt;
    }
    for (;;) {
        if (!co_await sleep(intent, kProbeSpacing)) {
            co_return std::nullopt;
        }
        const QString link = links[index];
        if (co_await probeRoute(link, snapshot.routePolicy, deadline, intent)) {
            // The session may have ended during the probe; the link is still returned but nothing
            // is stored.
            if (session_) {
                kit::Session updated = *session_;
                updated.apply(snapshot, link, clock_);
                co_await persistSession(updated);
            }
            co_return link;
        }
        // Tested after the probe, so the first link is tried even when starting the tunnel used up
        // the window.
        if (clock_.now() >= deadline) {
            co_return std::nullopt;
        }
        // Goes on from the next place, so no position in the list is tried twice.
        std::tie(index, config) = nextBuilding(index + 1);
        if (index < 0) {
            co_return std::nullopt;
        }
        co_await tunnel_->reload(config, othersOf(index));
    }
}

} // namespace tovani::app_core
