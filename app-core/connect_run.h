#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "app-core/app_alert.h"
#include "kit/account/session.h"
#include "kit/api/answers/sub_snapshot.h"

namespace tovani::app_core {

// What one connect run keeps between its steps, and its guard: a newer
// connect, disconnect or account reset changes the model's intent, and the
// run then ends without an alert.
struct ConnectRun {
    ConnectRun(qint64 intent, const qint64& latestIntent, kit::Session working)
        : intent(intent), latestIntent(latestIntent), working(std::move(working)) {}

    // False once a newer operation took over.
    bool isCurrent() const { return intent == latestIntent; }
    // The session's saved route, used without asking the backend.
    void takeSavedRoute() {
        savedRoute = true;
        candidateSource = working.configCandidates;
    }

    const qint64 intent;
    const qint64& latestIntent;
    // The session as this run changes it.
    kit::Session working;
    // The route: the saved one, or a snapshot's policy and candidate links.
    bool savedRoute = false;
    std::optional<kit::RoutePolicy> policy;
    QStringList candidateSource;
    // The session's primary link after the route step, then the distinct
    // candidates that follow it.
    QString primary;
    QStringList candidates;
    // The link that carried data.
    std::optional<QString> accepted;
    // Set once the tunnel may run: every ending but success stops it first.
    bool stopsTunnel = false;
};

// How a connect run ends short of success: silently when a newer operation
// took over, else with an alert.
struct ConnectEnd {
    static ConnectEnd silently() { return {}; }
    static ConnectEnd failing(AppAlert alert) { return {std::move(alert), false}; }
    // The alert is dropped when a newer operation took over while the tunnel stopped.
    static ConnectEnd failingIfCurrent(AppAlert alert) { return {std::move(alert), true}; }

    std::optional<AppAlert> alert;
    bool onlyIfCurrent = false;
};

// A step's outcome: nothing to go on with the next step, or how the run ends.
using ConnectStep = std::optional<ConnectEnd>;

} // namespace tovani::app_core
