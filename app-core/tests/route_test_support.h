#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

#include "app-core/tests/core_model_harness.h"
#include "dev/answer.h"
#include "dev/route_links.h"

namespace tovani::app_core::testing {

// The host of the development backend's first Reality and XHTTP links.
inline const QString kFirstHost = QStringLiteral("de1.edge.tovani.test");

// `link` moved to `host` (its address and, for TLS, its server name).
inline QString onHost(QString link, const QString& host) {
    return link.replace(kFirstHost, host);
}

// A route answer listing `configs`, with `config` as primary link when given
// and a route policy under `diagnosticId` (none: no policy at all).
inline dev::Answer routeAnswer(const std::optional<QString>& config, const QStringList& configs,
                               const std::optional<QString>& diagnosticId = std::nullopt,
                               int retries = 0, int retryGapMs = 0) {
    QJsonObject body{{"configs", QJsonArray::fromStringList(configs)}, {"limit", 3}};
    if (config) {
        body.insert("config", *config);
    }
    if (diagnosticId) {
        body.insert("route_policy",
                    QJsonObject{{"version", 1},
                                {"diagnostic_context_id", *diagnosticId},
                                {"probe",
                                 QJsonObject{{"retries", retries}, {"retry_gap_ms", retryGapMs}}}});
    }
    return dev::Answer::json(200, body);
}

// A signed-in model on the fixture, with what the backend received and what the
// tunnel went through, each at its virtual time.
class RouteTest : public CoreModelTest {
protected:
    struct Arrival {
        platform::Millis at;
        QString path;
    };
    struct StatusChange {
        platform::Millis at;
        platform::VpnStatus status;
    };

    void SetUp() override {
        CoreModelTest::SetUp();
        QObject::connect(&backend, &dev::DevBackend::requestReceived,
                         [this](const dev::RecordedRequest& request) {
                             arrivals.append({clock.now(), request.path});
                         });
    }

    // The links the development backend gives `session`'s account for its
    // default exit: Reality over TCP on two hosts, then TLS over XHTTP.
    static QStringList devLinks(const kit::Session& session) {
        return dev::routeLinks(session.accountId, dev::exitSites().front(), true);
    }

    // A new account's session with the route the backend hands it now.
    kit::Session routedSession() {
        kit::Session session = signIn();
        const auto snapshot = tovani::testing::runSync(
            api->fetchSubSnapshot(session.token, QStringLiteral("wifi"), 1, std::nullopt,
                                  std::nullopt, QString(), false));
        EXPECT_TRUE(snapshot && snapshot->status == 200);
        if (snapshot) {
            session.apply(*snapshot, std::nullopt, clock);
        }
        backend.clearRequests();
        arrivals.clear();
        return session;
    }

    // A model signed in with `session` (none: signed out); the store's counters
    // and the tunnel's record start from here.
    AppCoreModel& modelWith(const std::optional<kit::Session>& session) {
        AppCoreModel& created = makeModel();
        if (session) {
            created.persistSession(*session);
        }
        storage.saves = 0;
        tunnel->calls.clear();
        auto passOn = tunnel->onStatusChange();
        tunnel->setOnStatusChange([this, passOn](platform::VpnStatus status) {
            statuses.append({clock.now(), status});
            if (passOn) {
                passOn(status);
            }
        });
        return created;
    }

    QList<platform::Millis> arrivalsAt(const QString& path) const {
        QList<platform::Millis> times;
        for (const Arrival& arrival : arrivals) {
            if (arrival.path == path) {
                times.append(arrival.at);
            }
        }
        return times;
    }

    std::optional<platform::Millis> firstStatus(platform::VpnStatus status) const {
        for (const StatusChange& change : statuses) {
            if (change.status == status) {
                return change.at;
            }
        }
        return std::nullopt;
    }

    // Lets reports and other tasks started along the way end.
    void settle(platform::Millis span = std::chrono::seconds(2)) {
        drain(span);
    }

    int requestCount(const QString& path) const { return int(backend.requests(path).size()); }

    // The route outcomes the backend recorded, as (ordinal, success).
    QList<std::pair<qint64, bool>> outcomes() const {
        QList<std::pair<qint64, bool>> list;
        for (const auto& outcome : service->routeOutcomes()) {
            list.append({outcome.candidateOrdinal, outcome.success});
        }
        return list;
    }

    QList<Arrival> arrivals;
    QList<StatusChange> statuses;
};

} // namespace tovani::app_core::testing
