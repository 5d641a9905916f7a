#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app-core/app_core_model.h"
#include "app-core/tunnel_controller.h"
#include "app-core/tests/fake_app_tunnel.h"
#include "app-core/tests/recording_hooks.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "dev/probe_routes.h"
#include "kit/probe/network_probe_transport.h"
#include "platform/runtime/async.h"
#include "platform/desktop/defaults.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/virtual_clock.h"
#include "platform/runtime/worker_queue.h"
#include "testsupport/run_sync.h"

namespace tovani::app_core::testing {

using namespace std::chrono_literals;

// A backend client that knows how many of its requests are in flight, so the
// test driver moves virtual time only while nothing travels over loopback.
class CountingAPIClient final : public kit::APIClient {
public:
    CountingAPIClient(QList<QUrl> bases, platform::Clock& clock)
        : kit::APIClient(std::move(bases), nullptr, clock) {}

    int inFlight = 0;

    QCoro::Task<kit::APIResponse> request(Method method, QString path, QueryItems query,
                                          std::optional<QJsonObject> body,
                                          std::optional<QString> token, kit::HeaderFields headers,
                                          std::chrono::milliseconds timeout, bool failover,
                                          platform::CancellationToken cancellation) override {
        ++inFlight;
        kit::APIResponse response = co_await kit::APIClient::request(
            method, path, query, body, token, headers, timeout, failover, cancellation);
        --inFlight;
        co_return response;
    }
    QCoro::Task<std::optional<kit::GeoInfo>>
    fetchGeo(platform::CancellationToken cancellation) override {
        ++inFlight;
        std::optional<kit::GeoInfo> geo = co_await kit::APIClient::fetchGeo(cancellation);
        --inFlight;
        co_return geo;
    }
};

// Probe requests over the network, counted while their streams are open.
class CountingProbeTransport final : public kit::ProbeTransport {
public:
    std::shared_ptr<int> inFlight = std::make_shared<int>(0);

    std::unique_ptr<kit::ProbeStream> get(const QUrl& url, const kit::HeaderList& headers,
                                          platform::CancellationToken token) override {
        return std::make_unique<Stream>(inner_.get(url, headers, std::move(token)), inFlight);
    }

private:
    class Stream final : public kit::ProbeStream {
    public:
        Stream(std::unique_ptr<kit::ProbeStream> inner, std::shared_ptr<int> inFlight)
            : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {
            ++*inFlight_;
        }
        ~Stream() override { --*inFlight_; }
        QCoro::Task<Head> response() override { co_return co_await inner_->response(); }
        QCoro::Task<Chunk> read() override { co_return co_await inner_->read(); }

    private:
        std::unique_ptr<kit::ProbeStream> inner_;
        std::shared_ptr<int> inFlight_;
    };
    kit::NetworkProbeTransport inner_;
};

// A core model on a virtual clock, talking to the development backend over
// loopback and to a fake tunnel. Subclasses may change `serviceOptions()`.
class CoreModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(backend.listen());
        dev::addProbeRoutes(backend);
        service = std::make_unique<dev::LocalService>(backend, clock, serviceOptions());
        api = std::make_unique<CountingAPIClient>(QList<QUrl>{backend.baseUrl()}, clock);
        defaults = std::make_shared<platform::Defaults>(dir.filePath("defaults.json"));
        settings = std::make_shared<AppSettings>(defaults, std::nullopt, false);
        probe = std::make_shared<kit::Probe>(clock, probeTransport,
                                             QList<QUrl>{backendUrl("/generate_204")});
    }

    void TearDown() override {
        // Let whatever the test left running end before the clock goes away.
        if (model) {
            drain(30s);
        }
        model.reset();
    }

    virtual dev::LocalService::Options serviceOptions() const {
        dev::LocalService::Options options;
        options.fixedEmailCode = QStringLiteral("123456");
        options.pendingPolls = 0;
        return options;
    }

    QUrl backendUrl(const QString& path) const {
        QUrl url = backend.baseUrl();
        url.setPath(path);
        return url;
    }

    // Runs the model on the tunnel controller over `vpnSystem`, with one
    // configuration of ours installed there; its connection.
    platform::FakeVpnConnection* useControllerOver(platform::FakeVpnSystem& vpnSystem,
                                                   platform::KeychainBackend& keychain) {
        platform::VpnConfiguration configuration;
        configuration.protocolConfiguration = platform::TunnelProviderProtocol{
            TunnelController::defaultProviderId(), QStringLiteral("elsewhere"), {}, false};
        configuration.enabled = true;
        auto* connection = vpnSystem.connection(vpnSystem.install(configuration));
        systemTunnel = std::make_shared<TunnelController>(
            vpnSystem, clock,
            tunnel_shared::SharedVpnStateVault(keychain, QStringLiteral("TEAM.app.tovani.shared")),
            TunnelController::defaultProviderId());
        return connection;
    }

    AppCoreModel& makeModel(bool automaticActivities = false) {
        AppCoreModel::Environment environment;
        environment.clock = &clock;
        environment.probe = probe;
        environment.probeOrigins = QList<QUrl>{backendUrl("/api/probe/bulk/v1")};
        environment.random = [this] {
            return randomValue;
        };
        environment.configBuilder = configBuilder;
        model = std::make_unique<AppCoreModel>(
            settings, systemTunnel ? systemTunnel : tunnel, *api, storage.hooks(),
            kit::DeviceIdentity{deviceId, deviceName}, analytics,
            SystemEvents{[this](SystemEvents::Handler wake, SystemEvents::Handler active) {
                onWake = std::move(wake);
                onBecameActive = std::move(active);
                ++installs;
            }},
            automaticActivities, environment);
        return *model;
    }

    // An account signed in on the development backend, as its session.
    kit::Session signIn(const QString& email = QStringLiteral("user@example.com")) {
        const QString idToken = QStringLiteral("tovani-dev-id-token:") + email;
        const auto outcome =
            tovani::testing::runSync(api->signInWithGoogle(idToken, deviceId, deviceName, false));
        EXPECT_TRUE(outcome && std::holds_alternative<kit::AuthResult>(*outcome));
        if (!outcome || !std::holds_alternative<kit::AuthResult>(*outcome)) {
            return {};
        }
        return kit::Session(std::get<kit::AuthResult>(*outcome), QStringLiteral("google"));
    }

    // Signs in, stores the session and bootstraps a new model with it.
    AppCoreModel& bootstrapSignedIn(bool automaticActivities = false) {
        storage.session = signIn();
        AppCoreModel& created = makeModel(automaticActivities);
        EXPECT_TRUE(run(created.bootstrap()));
        backend.clearRequests();
        return created;
    }

    // Nothing travels over loopback but what the backend deliberately holds
    // back, and no keychain or file work is under way.
    bool quiet() const {
        return api->inFlight + *probeTransport->inFlight <= backend.waitingAnswers() &&
               platform::WorkerQueue::keychain().pending() == 0 &&
               platform::WorkerQueue::files().pending() == 0;
    }

    // Runs events and moves virtual time, timer by timer, until `done` holds
    // or `limit` of virtual time has passed. Time moves only while quiet(),
    // also right after the events ran.
    template <typename Done> bool runUntil(Done done, platform::Millis limit = 120s) {
        const platform::Millis end = clock.now() + limit;
        for (;;) {
            if (!tovani::testing::waitUntil([this] { return quiet(); }, 20s)) {
                ADD_FAILURE() << "requests stayed in flight";
                return done();
            }
            QCoreApplication::processEvents();
            if (done()) {
                return true;
            }
            // The events may have started work of their own (a keychain call
            // after a stop); time must not pass over it.
            if (!quiet()) {
                continue;
            }
            if (clock.now() >= end) {
                return false;
            }
            if (!clock.advanceToNextTimer()) {
                return tovani::testing::waitUntil(done, 200ms);
            }
        }
    }

    // Runs events and due timers for `limit` of virtual time, or until nothing is scheduled.
    void drain(platform::Millis limit) {
        const platform::Millis end = clock.now() + limit;
        for (;;) {
            if (!tovani::testing::waitUntil([this] { return quiet(); }, 20s)) {
                ADD_FAILURE() << "requests stayed in flight";
                return;
            }
            QCoreApplication::processEvents();
            if (quiet() && (clock.now() >= end || !clock.advanceToNextTimer())) {
                return;
            }
        }
    }

    // Starts `task` and runs until it ends; false when it did not within `limit`.
    bool run(QCoro::Task<void> task, platform::Millis limit = 300s) {
        auto finished = std::make_shared<bool>(false);
        platform::spawn(markDone(std::move(task), finished));
        return runUntil([finished] { return *finished; }, limit);
    }

    // Starts `task` and leaves it running.
    std::shared_ptr<bool> start(QCoro::Task<void> task) {
        auto finished = std::make_shared<bool>(false);
        platform::spawn(markDone(std::move(task), finished));
        return finished;
    }

    static QCoro::Task<void> markDone(QCoro::Task<void> task, std::shared_ptr<bool> finished) {
        co_await std::move(task);
        *finished = true;
    }

    QString deviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
    QString deviceName = QStringLiteral("Test · 0123");
    double randomValue = 0.5;
    // Default: the Xray configuration builder.
    ConfigCache::Builder configBuilder;

    platform::VirtualClock clock;
    QTemporaryDir dir;
    dev::DevBackend backend{clock};
    std::unique_ptr<dev::LocalService> service;
    std::unique_ptr<CountingAPIClient> api;
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<AppSettings> settings;
    std::shared_ptr<FakeAppTunnel> tunnel = std::make_shared<FakeAppTunnel>(clock);
    // When set, the model runs on this tunnel instead.
    std::shared_ptr<AppTunnel> systemTunnel;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<CountingProbeTransport> probeTransport =
        std::make_shared<CountingProbeTransport>();
    std::shared_ptr<kit::Probe> probe;
    MemorySessionStorage storage;
    SystemEvents::Handler onWake;
    SystemEvents::Handler onBecameActive;
    int installs = 0;
    std::unique_ptr<AppCoreModel> model;
};

} // namespace tovani::app_core::testing
