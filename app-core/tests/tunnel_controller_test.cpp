/*
 * Drives TunnelController through fakes held in memory, with time and failures under the test's
 * control. The fixture builds the controller over a fake VPN system, a memory keychain and a
 * virtual clock, in one of two modes that differ by whether an activation step is given. A test
 * runs a controller task to its end, or starts one and moves the clock, then compares what the
 * fakes recorded: stored configurations, start options, provider messages, stop counts and the
 * keychain state. Status changes travel through the Qt event loop, so a test has to deliver them
 * before it looks at the controller's status. Tests that loop over a table mostly build their own
 * system and clock for each case, as the fixture's fakes keep their contents when the controller
 * is replaced.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "app-core/localized_string.h"
#include "app-core/tests/gated_keychain.h"
#include "app-core/tests/started_task.h"
#include "app-core/tunnel_controller.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/memory_keychain.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"
#include "tunnel-shared/vpn_persisted_state.h"
#include "tunnel-shared/vpn_provider_configuration.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::app_core::localizedDescription;
using tovani::app_core::setStringLookup;
using tovani::app_core::TrafficBytes;
using tovani::app_core::TunnelController;
using tovani::app_core::TunnelError;
using tovani::app_core::TunnelStartError;
using tovani::app_core::testing::GatedKeychain;
using tovani::testing::runSync;
using tovani::testing::StartedTask;
using tovani::testing::startTask;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::SharedVpnStateVault;
using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnProviderConfiguration;
using Reply = FakeVpnConnection::Reply;
using Operation = FakeVpnSystem::Operation;

namespace {

const QString kProvider = QStringLiteral("app.tovani.Tovani.SystemTunnel");
const QString kOtherProvider = QStringLiteral("com.example.Other");
const QString kGroup = QStringLiteral("TEAM.app.tovani.shared");

// With an activation step the controller sends the config texts inline to the provider; without
// one it keeps them in the keychain vault and sends a reference.
enum class Mode { systemExtension, keychainVault };

// The server address, description and last protocol flag differ from what prepare() writes, so a
// test can tell a rewritten configuration from an untouched one. The connect rule is added
// together with the flag, which keeps the two consistent.
VpnConfiguration installed(const QString& provider, bool onDemand = false) {
    VpnConfiguration configuration;
    configuration.protocolConfiguration =
        TunnelProviderProtocol{provider, QStringLiteral("elsewhere"), {}, false};
    configuration.localizedDescription = QStringLiteral("installed earlier");
    configuration.enabled = true;
    configuration.onDemandEnabled = onDemand;
    if (onDemand) {
        configuration.onDemandRules = {OnDemandRule::connectOnAnyInterface()};
    }
    return configuration;
}

// Comparing parsed objects makes the checks independent of key order and spacing. Bytes that are
// not a JSON object give an empty object, which then fails against the expected one.
QJsonObject parsed(const QByteArray& message) {
    return QJsonDocument::fromJson(message).object();
}

// The answer is taken by value, so it lives in the coroutine frame and doesn't depend on the
// lambda that made the call.
QCoro::Task<bool> answerActivation(bool answer) {
    co_return answer;
}

// The controller's own error, when it is one.
std::optional<TunnelError> own(const TunnelStartError& error) {
    // An error of another type gives nullopt, which never equals a TunnelError, so the comparisons
    // in StartFailures fail for it instead of throwing.
    if (const auto* tunnelError = std::get_if<TunnelError>(&error)) {
        return *tunnelError;
    }
    return std::nullopt;
}

// The same error is used to arm a fault and to compute the expected text, so the two cannot drift
// apart.
NetextError ioFailure() {
    return {NetextError::Code::configurationReadWriteFailed,
            QStringLiteral("The preferences cannot be written.")};
}

class TunnelControllerTest : public ::testing::Test {
protected:
    // May be called again within a test: the new controller replaces the old one, while the
    // system, the keychain, the clock, the reported statuses and the activation count carry over.
    // Counters must then be compared with an earlier reading, not with zero.
    void make(Mode mode, bool activationAnswer = true) {
        TunnelController::ActivationStep step;
        if (mode == Mode::systemExtension) {
            // The answer is captured by value because the step outlives this call. In
            // keychain-vault mode the step stays empty, and that is what selects the mode.
            step = [this, activationAnswer] {
                ++activations;
                return answerActivation(activationAnswer);
            };
        }
        controller = std::make_unique<TunnelController>(
            system, clock, SharedVpnStateVault(keychain, kGroup), kProvider, step);
        // Statuses are kept in order and with repeats, so a test can check the whole sequence and
        // notice a report that should not have come.
        controller->setOnStatusChange([this](VpnStatus status) { reported.push_back(status); });
    }

    // Delivers the status notifications posted so far.
    static void deliver() {
        // Handling one event can post another, so a few rounds are run to let such follow-ups
        // arrive as well.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
        }
    }

    // Installs the provider's configuration and brings its tunnel up.
    FakeVpnConnection* connectTunnel(bool onDemand = false) {
        // There are two optionals here: the outer one must hold a value, the inner one holds the
        // start error. An empty outer one is replaced by an error, so that it fails the
        // expectation just as a refused start does.
        EXPECT_FALSE(runSync(controller->start(QStringLiteral("primary"),
                                               {QStringLiteral("backup")}, onDemand))
                         .value_or(TunnelError::noManager()));
        // The fake connection is still connecting after the start and comes up once a virtual
        // second has passed; the notification then has to be delivered.
        clock.advance(1s);
        deliver();
        EXPECT_EQ(controller->status(), VpnStatus::connected);
        // Takes the first stored configuration, so this helper fits tests where the provider's own
        // is the only one installed. The fake system keeps ownership of the connection.
        return system.connection(system.stored().first().identifier);
    }

    // Reads through a second vault over the same keychain and group, so it sees what the
    // controller really wrote. A failed load and an empty vault both give nullopt.
    std::optional<VpnPersistedState> vaultState() {
        auto loaded = SharedVpnStateVault(keychain, kGroup).load();
        return loaded.ok() ? loaded.value() : std::nullopt;
    }

    // Order matters: the controller holds on to the clock, the system and the keychain, so they
    // are declared before it and destroyed after it.
    VirtualClock clock;
    FakeVpnSystem system{clock};
    MemoryKeychain keychain;
    std::unique_ptr<TunnelController> controller;
    std::vector<VpnStatus> reported;
    int activations = 0;
};

TEST_F(TunnelControllerTest, NothingInstalled) {
    make(Mode::systemExtension);
    ASSERT_TRUE(runSync(controller->refresh()));
    EXPECT_FALSE(controller->hasManager());
    EXPECT_EQ(controller->status(), VpnStatus::invalid);
    // Refreshing with nothing installed still reports once, with the invalid status.
    EXPECT_EQ(reported, std::vector{VpnStatus::invalid});
    EXPECT_FALSE(controller->connectedAt());

    // Without a configuration these three complete quietly. setOnDemand(true) in particular must
    // not install one just to hold the rule, which the save count of zero and the empty store
    // confirm.
    ASSERT_TRUE(runSync(controller->stop()));
    ASSERT_TRUE(runSync(controller->remove()));
    ASSERT_TRUE(runSync(controller->setOnDemand(true)));
    EXPECT_FALSE(controller->hasManager());
    EXPECT_EQ(system.callCount(Operation::save), 0);
    EXPECT_EQ(system.callCount(Operation::remove), 0);
    EXPECT_TRUE(system.stored().isEmpty());

    // Queries without a configuration give the neutral value of their type instead of an error.
    EXPECT_FALSE(runSync(controller->isRunning()).value());
    EXPECT_EQ(runSync(controller->activeConfig()).value(), QString());
    EXPECT_EQ(runSync(controller->trafficBytes()).value(), TrafficBytes{});
    EXPECT_EQ(runSync(controller->blockedBytes()).value(), 0);
    EXPECT_TRUE(runSync(controller->failoverEvents(0)).value().isEmpty());
}

TEST_F(TunnelControllerTest, RefreshFailureForgetsTheConfiguration) {
    make(Mode::systemExtension);
    system.install(installed(kProvider));
    ASSERT_TRUE(runSync(controller->refresh()));
    ASSERT_TRUE(controller->hasManager());
    EXPECT_EQ(controller->status(), VpnStatus::disconnected);

    // The fault hits the next loadAll. The refresh still completes, but the configuration loaded
    // before is dropped rather than kept as possibly outdated, and the fall back to invalid is
    // reported as a status change.
    system.failNext(Operation::loadAll, ioFailure());
    ASSERT_TRUE(runSync(controller->refresh()));
    EXPECT_FALSE(controller->hasManager());
    EXPECT_EQ(controller->status(), VpnStatus::invalid);
    EXPECT_EQ(reported, (std::vector{VpnStatus::disconnected, VpnStatus::invalid}));
}

// Before a configuration is loaded the controller can't tell whose connection a notification
// belongs to, so it takes the status of whichever one reports. After the refresh it follows its
// own and ignores the rest.
TEST_F(TunnelControllerTest, StatusOfAnyConnectionCountsUntilAConfigurationIsLoaded) {
    make(Mode::systemExtension);
    const auto other = system.install(installed(kOtherProvider));
    system.connection(other)->simulateStatus(VpnStatus::connecting);
    deliver();
    EXPECT_EQ(controller->status(), VpnStatus::connecting);
    EXPECT_EQ(reported, std::vector{VpnStatus::connecting});

    const auto ours = system.install(installed(kProvider));
    ASSERT_TRUE(runSync(controller->refresh()));
    // The refresh may report a status itself; clearing here leaves just what the following
    // notifications cause.
    reported.clear();
    system.connection(other)->simulateStatus(VpnStatus::connected);
    deliver();
    EXPECT_EQ(controller->status(), VpnStatus::disconnected);
    EXPECT_TRUE(reported.empty());

    system.connection(ours)->simulateStatus(VpnStatus::reasserting);
    deliver();
    EXPECT_EQ(controller->status(), VpnStatus::reasserting);
    EXPECT_TRUE(controller->isActive());
    EXPECT_EQ(reported, std::vector{VpnStatus::reasserting});
}

// Covers which configuration prepare() takes over: the provider's own at whatever position,
// otherwise the first in the list, otherwise a new one. A foreign configuration that is adopted
// gets rewritten to name our provider.
TEST_F(TunnelControllerTest, AdoptsOurConfigurationWhereverItStandsElseTheFirst) {
    struct Case {
        const char* what;
        QStringList installedProviders;
        // Index of the configuration adopted; -1 for a new one.
        int adopted;
    };
    const std::vector<Case> cases{
        {"ours second", {kOtherProvider, kProvider}, 1},
        {"ours first", {kProvider, kOtherProvider}, 0},
        {"none ours", {kOtherProvider, QStringLiteral("com.example.Third")}, 0},
        {"none installed", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new system for each case keeps the stored list equal to the case's own providers, so
        // the indexes in the table hold.
        VirtualClock caseClock;
        FakeVpnSystem caseSystem(caseClock);
        QStringList identifiers;
        for (const auto& provider : c.installedProviders) {
            identifiers.append(caseSystem.install(installed(provider)));
        }
        TunnelController caseController(caseSystem, caseClock,
                                        SharedVpnStateVault(keychain, kGroup), kProvider);
        ASSERT_TRUE(runSync(caseController.prepare()).value());

        const auto stored = caseSystem.stored();
        // Adopting must not add an entry. Two installed configurations stay two, while with none
        // the expected size is max(0, 1) = 1, the newly created one.
        ASSERT_EQ(stored.size(), qMax(identifiers.size(), qsizetype(1)));
        const auto adopted = c.adopted < 0 ? stored.first() : stored.at(c.adopted);
        // An unchanged identifier shows that the configuration was edited in place, not deleted
        // and created again.
        if (c.adopted >= 0) {
            EXPECT_EQ(adopted.identifier, identifiers.at(c.adopted));
        }
        EXPECT_EQ(adopted.protocolConfiguration->providerBundleIdentifier, kProvider);
        // Configurations that were not adopted must still name their original provider. With none
        // installed the loop has nothing to visit, so the index -1 does no harm.
        for (int i = 0; i < identifiers.size(); ++i) {
            if (i != c.adopted) {
                EXPECT_EQ(stored.at(i).protocolConfiguration->providerBundleIdentifier,
                          c.installedProviders.at(i));
            }
        }
    }
}

TEST_F(TunnelControllerTest, PrepareInstallsTheProvidersConfiguration) {
    make(Mode::systemExtension);
    ASSERT_TRUE(runSync(controller->prepare()).value());
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(controller->hasManager());

    ASSERT_EQ(system.stored().size(), 1);
    const auto stored = system.stored().first();
    ASSERT_TRUE(stored.protocolConfiguration);
    // Compares the protocol as a whole, so a change to any of its four values in prepare() has to
    // be repeated here.
    EXPECT_EQ(*stored.protocolConfiguration,
              (TunnelProviderProtocol{kProvider, QStringLiteral("Tovani"),
                                      VpnProviderConfiguration::providerConfiguration(), true}));
    EXPECT_EQ(stored.localizedDescription, QStringLiteral("Tovani"));
    EXPECT_TRUE(stored.enabled);
    EXPECT_FALSE(stored.onDemandEnabled);
    EXPECT_TRUE(stored.onDemandRules.isEmpty());
}

TEST_F(TunnelControllerTest, PrepareKeepsTheInstalledOnDemandSetting) {
    make(Mode::systemExtension);
    // Installed with on-demand on and the server address "elsewhere". Prepare has to leave the
    // first alone and still replace the second, which shows that it edits selected values instead
    // of writing a default configuration.
    system.install(installed(kProvider, true));
    ASSERT_TRUE(runSync(controller->prepare()).value());
    const auto stored = system.stored().first();
    EXPECT_TRUE(stored.onDemandEnabled);
    EXPECT_EQ(stored.onDemandRules, QList{OnDemandRule::connectOnAnyInterface()});
    EXPECT_EQ(stored.protocolConfiguration->serverAddress, QStringLiteral("Tovani"));
}

// Activation comes before any access to the preferences: once it is refused, nothing is loaded or
// saved, hence the two zero counts.
TEST_F(TunnelControllerTest, PrepareStopsAtARefusedActivation) {
    make(Mode::systemExtension, false);
    EXPECT_FALSE(runSync(controller->prepare()).value());
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(system.callCount(Operation::loadAll), 0);
    EXPECT_EQ(system.callCount(Operation::save), 0);
    EXPECT_FALSE(controller->hasManager());
}

TEST_F(TunnelControllerTest, PrepareFailsWhenThePreferencesFail) {
    // Fails each preference call of prepare() in turn. Whichever one fails, the result is false
    // and the controller holds no configuration, so a half-finished setup is not taken for a
    // usable one.
    for (const auto operation : {Operation::loadAll, Operation::save, Operation::load}) {
        SCOPED_TRACE(int(operation));
        make(Mode::keychainVault);
        system.failNext(operation, ioFailure());
        EXPECT_FALSE(runSync(controller->prepare()).value());
        EXPECT_FALSE(controller->hasManager());
    }
}

TEST_F(TunnelControllerTest, StartSendsTheTextsInlineInSystemExtensionMode) {
    make(Mode::systemExtension);
    // Holds a duplicate, an empty text and a copy of the primary on purpose. In this mode the list
    // must reach the provider exactly as given, without the tidying that the vault applies.
    const QStringList fallbacks{QStringLiteral("b"), QString(), QStringLiteral("b"),
                                QStringLiteral("primary")};
    const auto error = runSync(controller->start(QStringLiteral("primary"), fallbacks, false));
    ASSERT_TRUE(error);
    EXPECT_FALSE(*error);
    // Starting does not run the activation step, although the mode has one; prepare() is where it
    // runs.
    EXPECT_EQ(activations, 0);
    EXPECT_TRUE(controller->hasManager());

    auto* connection = system.connection(system.stored().first().identifier);
    ASSERT_EQ(connection->startOptions().size(), 1);
    const auto options = connection->startOptions().first();
    // Exactly these two keys are allowed, so an additional option in the start call breaks this
    // check.
    EXPECT_EQ(options.keys(), (QStringList{QStringLiteral("config"), QStringLiteral("fallbacks")}));
    EXPECT_EQ(options.value(QStringLiteral("config")).toString(), QStringLiteral("primary"));
    EXPECT_EQ(options.value(QStringLiteral("fallbacks")).toStringList(), fallbacks);
    // The texts went inline, so nothing may have been written to the keychain, neither as a new
    // item nor as an update.
    EXPECT_EQ(keychain.callCount(MemoryKeychain::Operation::add), 0);
    EXPECT_EQ(keychain.callCount(MemoryKeychain::Operation::update), 0);

    deliver();
    EXPECT_EQ(controller->status(), VpnStatus::connecting);
    EXPECT_EQ(reported.back(), VpnStatus::connecting);
    // There is no connection time while connecting. It appears with the connected status and
    // equals the virtual date of that moment.
    EXPECT_FALSE(controller->connectedAt());
    clock.advance(1s);
    deliver();
    EXPECT_EQ(reported.back(), VpnStatus::connected);
    EXPECT_EQ(controller->connectedAt(), clock.date());
}

TEST_F(TunnelControllerTest, StartStoresTheNormalisedStateInKeychainVaultMode) {
    make(Mode::keychainVault);
    const QStringList fallbacks{QStringLiteral("b"), QString(), QStringLiteral("b"),
                                QStringLiteral("primary"), QStringLiteral("c")};
    const auto error = runSync(controller->start(QStringLiteral("primary"), fallbacks, false));
    ASSERT_TRUE(error);
    EXPECT_FALSE(*error);

    // Of "b", "", "b", "primary", "c" only "b" and "c" remain: the empty text, the repeated "b"
    // and the copy of the primary are dropped, and the order of the rest is kept.
    EXPECT_EQ(vaultState(), VpnPersistedState(QStringLiteral("primary"),
                                              {QStringLiteral("b"), QStringLiteral("c")}));
    auto* connection = system.connection(system.stored().first().identifier);
    ASSERT_EQ(connection->startOptions().size(), 1);
    const auto options = connection->startOptions().first();
    // The options refer to the shared state and hold two entries, so neither text is passed to the
    // provider directly.
    EXPECT_TRUE(VpnProviderConfiguration::isSharedReference(options));
    EXPECT_EQ(options.size(), 2);
}

// Each row makes a different stage of start() fail, and checks the kind of error, its text for the
// user and whether the controller keeps a configuration afterwards.
TEST_F(TunnelControllerTest, StartFailures) {
    const auto secureState = QStringLiteral("Unable to store VPN settings securely.");
    struct Case {
        const char* what;
        Mode mode;
        // Runs after make(), so the faults and installed configurations meet the controller that
        // is about to start.
        std::function<void()> arrange;
        std::function<bool(const TunnelStartError&)> expected;
        QString description;
        bool managerSet;
    };
    const std::vector<Case> cases{
        {"vault refuses", Mode::keychainVault,
         [this] { keychain.failNext(MemoryKeychain::Operation::update, keychain_status::ioError); },
         [](const TunnelStartError& e) { return own(e) == TunnelError::secureState(); },
         secureState, false},
        {"loading fails", Mode::systemExtension,
         [this] { system.failNext(Operation::loadAll, ioFailure()); },
         [](const TunnelStartError& e) {
             // An error from loading comes through as the system's own type. Errors from saving
             // and starting are wrapped in TunnelError::start, which keeps just their text.
             const auto* error = std::get_if<NetextError>(&e);
             return error && error->code == NetextError::Code::configurationReadWriteFailed;
         },
         ioFailure().localizedDescription, false},
        {"saving fails", Mode::systemExtension,
         [this] { system.failNext(Operation::save, ioFailure()); },
         [](const TunnelStartError& e) {
             return own(e) == TunnelError::start(ioFailure().localizedDescription);
         },
         ioFailure().localizedDescription, false},
        {"start refused", Mode::systemExtension,
         [this] {
             // Relies on the earlier rows having stored nothing, so that the first configuration
             // is the one installed here. By the time the start is refused it has been loaded and
             // saved, so the controller keeps it and managerSet is true.
             system.install(installed(kProvider));
             system.connection(system.stored().first().identifier)
                 ->setStartError(NetextError{NetextError::Code::connectionFailed,
                                             QStringLiteral("No provider.")});
         },
         [](const TunnelStartError& e) {
             return own(e) == TunnelError::start(QStringLiteral("No provider."));
         },
         QStringLiteral("No provider."), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.mode);
        c.arrange();
        // The system is shared by the rows and its counter keeps growing, so a reading from just
        // before the start is needed.
        const auto saves = system.callCount(Operation::save);
        const auto error = runSync(controller->start(QStringLiteral("primary"), {}, false));
        ASSERT_TRUE(error && *error);
        EXPECT_TRUE(c.expected(**error));
        EXPECT_EQ(localizedDescription(**error), c.description);
        EXPECT_EQ(controller->hasManager(), c.managerSet);
        if (c.mode == Mode::keychainVault) {
            // The vault is written before the preferences are touched, so a refused vault write
            // must leave the save count unchanged.
            EXPECT_EQ(system.callCount(Operation::save), saves);
        }
        // Keeps a keychain fault that was not used up from reaching the next row.
        keychain.clearFaults();
    }
}

TEST_F(TunnelControllerTest, TheFixedErrorTextsAreLookedUpByTheirEnglishText) {
    // A null string from the lookup means there is no translation, and the English text is used,
    // as the noManager check below shows.
    setStringLookup([](const QString& english) {
        return english == QStringLiteral("Unable to store VPN settings securely.")
                   ? QStringLiteral("Impossible de stocker les réglages VPN.")
                   : QString();
    });
    EXPECT_EQ(TunnelError::secureState().localizedDescription(),
              QStringLiteral("Impossible de stocker les réglages VPN."));
    EXPECT_EQ(TunnelError::noManager().localizedDescription(),
              QStringLiteral("VPN configuration is unavailable."));
    // Text carried by a start error comes from elsewhere and is shown as it is, even when it
    // happens to equal a text the lookup knows.
    EXPECT_EQ(TunnelError::start(QStringLiteral("Unable to store VPN settings securely."))
                  .localizedDescription(),
              QStringLiteral("Unable to store VPN settings securely."));
    // The lookup is shared by the whole process, so it has to be reset or later tests would get
    // translated texts. The checks above are EXPECT and not ASSERT, so a failure there still
    // reaches this line.
    setStringLookup({});
    EXPECT_EQ(TunnelError::secureState().localizedDescription(),
              QStringLiteral("Unable to store VPN settings securely."));
}

TEST_F(TunnelControllerTest, TheOnDemandFlagInstallsOneConnectRuleOrNone) {
    make(Mode::systemExtension);
    // The order on, then off matters: the second start meets the configuration left by the first
    // and must take its rule away again.
    for (const bool onDemand : {true, false}) {
        SCOPED_TRACE(onDemand);
        ASSERT_TRUE(runSync(controller->start(QStringLiteral("primary"), {}, onDemand)));
        const auto stored = system.stored().first();
        EXPECT_EQ(stored.onDemandEnabled, onDemand);
        EXPECT_EQ(stored.onDemandRules,
                  onDemand ? QList{OnDemandRule::connectOnAnyInterface()} : QList<OnDemandRule>{});
    }
}

TEST_F(TunnelControllerTest, SetOnDemandWritesOnlyAChange) {
    make(Mode::systemExtension);
    connectTunnel(false);
    const auto saves = system.callCount(Operation::save);

    // Asking for the setting already in place must not write the preferences; the real change
    // below costs exactly one save.
    ASSERT_TRUE(runSync(controller->setOnDemand(false)));
    EXPECT_EQ(system.callCount(Operation::save), saves);

    ASSERT_TRUE(runSync(controller->setOnDemand(true)));
    EXPECT_EQ(system.callCount(Operation::save), saves + 1);
    EXPECT_TRUE(system.stored().first().onDemandEnabled);
    EXPECT_EQ(system.stored().first().onDemandRules, QList{OnDemandRule::connectOnAnyInterface()});
}

// A keychain-vault start first waits for the keychain; the rule asked for
// meanwhile is the one it installs, whether a configuration was loaded or not.
TEST_F(TunnelControllerTest, TheOnDemandRuleAskedForWhileAStartStoresItsStateWins) {
    struct Case {
        const char* what;
        bool loadedFirst;
        // The flag passed to start(). The request made during the start is the opposite one, so a
        // row with true must end with on-demand off and no rule.
        bool started;
    };
    const std::vector<Case> cases{
        {"nothing loaded, on then off", false, true},
        {"nothing loaded, off then on", false, false},
        {"loaded, on then off", true, true},
        {"loaded, off then on", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool asked = !c.started;
        VirtualClock caseClock;
        FakeVpnSystem caseSystem(caseClock);
        MemoryKeychain caseKeychain;
        // Sits between the controller and the keychain and holds calls back while closed, which
        // keeps the start suspended at its vault write for as long as the test needs.
        GatedKeychain gate(caseKeychain);
        TunnelController caseController(caseSystem, caseClock, SharedVpnStateVault(gate, kGroup),
                                        kProvider);
        if (c.loadedFirst) {
            // Installed with the start's own flag, so that the opposite request made later is a
            // real change and not one skipped as already in place.
            caseSystem.install(installed(kProvider, c.started));
            ASSERT_TRUE(runSync(caseController.refresh()));
            ASSERT_TRUE(caseController.hasManager());
        }

        gate.close();
        StartedTask<std::optional<TunnelStartError>> start(
            caseController.start(QStringLiteral("primary"), {}, c.started));
        // The start has to be held at the gate before setOnDemand() is called; otherwise the two
        // would not overlap and the test would prove nothing. The 20 seconds are an upper limit,
        // not a delay.
        ASSERT_TRUE(waitUntil([&] { return gate.waiting() > 0; }, 20s));
        const auto set = startTask(caseController.setOnDemand(asked));
        ASSERT_TRUE(waitUntil([&] { return set.done(); }, 20s));
        // setOnDemand() has finished while the start is still held, so it does not queue behind a
        // running start.
        EXPECT_FALSE(start.done());
        gate.open();
        ASSERT_TRUE(waitUntil([&] { return start.done(); }, 20s));

        ASSERT_FALSE(start.value());
        // Both calls may want a configuration when none is loaded, yet a single one must result.
        ASSERT_EQ(caseSystem.stored().size(), 1);
        const auto stored = caseSystem.stored().first();
        EXPECT_EQ(stored.onDemandEnabled, asked);
        EXPECT_EQ(stored.onDemandRules,
                  asked ? QList{OnDemandRule::connectOnAnyInterface()} : QList<OnDemandRule>{});
    }
}

TEST_F(TunnelControllerTest, StopTellsTheProviderToForgetWhileTheTunnelIsUp) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel(true);

    // Stopping also clears the on-demand rule, since a connect rule left in place could have the
    // system bring the tunnel up again. The configuration itself stays installed and loaded.
    ASSERT_TRUE(runSync(controller->stop()));
    EXPECT_EQ(connection->messageActions(), QStringList{QStringLiteral("forget")});
    EXPECT_EQ(connection->stopCount(), 1);
    EXPECT_FALSE(system.stored().first().onDemandEnabled);
    EXPECT_TRUE(system.stored().first().onDemandRules.isEmpty());

    clock.advance(1s);
    deliver();
    EXPECT_EQ(controller->status(), VpnStatus::disconnected);
    EXPECT_TRUE(controller->hasManager());
}

TEST_F(TunnelControllerTest, StopWithoutForgetWhenTheTunnelIsNotUpOrInKeychainVaultMode) {
    struct Case {
        const char* what;
        Mode mode;
        VpnStatus status;
    };
    const std::vector<Case> cases{
        {"disconnecting", Mode::systemExtension, VpnStatus::disconnecting},
        {"disconnected", Mode::systemExtension, VpnStatus::disconnected},
        {"keychain vault, connected", Mode::keychainVault, VpnStatus::connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualClock caseClock;
        FakeVpnSystem caseSystem(caseClock);
        const auto identifier = caseSystem.install(installed(kProvider, true));
        auto* connection = caseSystem.connection(identifier);
        // Set before the controller exists, so the status is learned from refresh() and not from a
        // notification.
        connection->simulateStatus(c.status);
        TunnelController caseController(
            caseSystem, caseClock, SharedVpnStateVault(keychain, kGroup), kProvider,
            c.mode == Mode::systemExtension
                ? TunnelController::ActivationStep([] { return answerActivation(true); })
                : TunnelController::ActivationStep());
        ASSERT_TRUE(runSync(caseController.refresh()));
        // Gives the vault something to lose. Without it, a vault emptied by the stop would look
        // the same as one left alone.
        ASSERT_TRUE(SharedVpnStateVault(keychain, kGroup)
                        .save(VpnPersistedState(QStringLiteral("primary"), {}))
                        .ok());

        ASSERT_TRUE(runSync(caseController.stop()));
        EXPECT_TRUE(connection->messageActions().isEmpty());
        // The connection is told to stop even when it is already disconnected or on its way there.
        EXPECT_EQ(connection->stopCount(), 1);
        EXPECT_FALSE(caseSystem.stored().first().onDemandEnabled);
        EXPECT_TRUE(caseSystem.stored().first().onDemandRules.isEmpty());
        const bool vaultEmptied = c.mode == Mode::keychainVault;
        // In keychain-vault mode the stop empties the vault itself instead of sending "forget"; in
        // the other mode the vault is left as it was.
        EXPECT_EQ(!vaultState(), vaultEmptied);
        // The keychain is shared by the rows, so the state that the first two leave behind is
        // removed here.
        SharedVpnStateVault(keychain, kGroup).remove();
    }
}

TEST_F(TunnelControllerTest, StopWaitsAtMostFiveSecondsForTheForgetAnswer) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel();
    connection->setReply(QStringLiteral("forget"), Reply::silence());

    auto stop = startTask(controller->stop());
    // At 4999 ms the stop is still waiting and the connection has not been stopped, as the
    // provider is given its chance to forget first. The next millisecond completes the 5 seconds,
    // and the stop goes ahead without an answer.
    clock.advance(4999ms);
    deliver();
    EXPECT_FALSE(stop.done());
    EXPECT_EQ(connection->stopCount(), 0);
    clock.advance(1ms);
    EXPECT_TRUE(stop.done());
    EXPECT_EQ(connection->stopCount(), 1);
}

TEST_F(TunnelControllerTest, StopIgnoresPreferenceFailures) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel();
    // Saving the cleared on-demand rule may fail, but the tunnel must come down regardless, so
    // neither error holds back the stop.
    system.failNext(Operation::save, ioFailure());
    system.failNext(Operation::load, ioFailure());
    ASSERT_TRUE(runSync(controller->stop()));
    EXPECT_EQ(connection->stopCount(), 1);
}

TEST_F(TunnelControllerTest, RemoveForgetsTheConfigurationEvenWhenTheRemovalFails) {
    for (const bool removalFails : {false, true}) {
        SCOPED_TRACE(removalFails);
        make(Mode::systemExtension);
        connectTunnel();
        if (removalFails) {
            system.failNext(Operation::remove, ioFailure());
        }
        ASSERT_TRUE(runSync(controller->remove()));
        EXPECT_FALSE(controller->hasManager());
        // After a failed removal the configuration is still in the system although the controller
        // has let go of it; a later refresh could find it again.
        EXPECT_EQ(system.stored().isEmpty(), !removalFails);
    }
}

TEST_F(TunnelControllerTest, ReloadAndFallbacksOnlyWhileTheTunnelIsActive) {
    for (const auto status : {VpnStatus::disconnected, VpnStatus::disconnecting}) {
        SCOPED_TRACE(int(status));
        VirtualClock caseClock;
        FakeVpnSystem caseSystem(caseClock);
        auto* connection = caseSystem.connection(caseSystem.install(installed(kProvider)));
        // Built without an activation step, so a reload that wrongly went through would show up as
        // a keychain update as well as a message.
        TunnelController caseController(caseSystem, caseClock,
                                        SharedVpnStateVault(keychain, kGroup), kProvider);
        ASSERT_TRUE(runSync(caseController.refresh()));
        connection->simulateStatus(status);
        // The controller learns the simulated status from a notification, so it must arrive before
        // the calls that depend on it.
        deliver();

        ASSERT_TRUE(runSync(caseController.reload(QStringLiteral("new"), {QStringLiteral("b")})));
        ASSERT_TRUE(runSync(caseController.setFallbacks({QStringLiteral("b")})));
        EXPECT_TRUE(connection->messages().isEmpty());
        EXPECT_EQ(keychain.callCount(MemoryKeychain::Operation::update), 0);
    }
}

TEST_F(TunnelControllerTest, ReloadAndFallbacksInSystemExtensionMode) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel();
    // Contains a repeat and an empty text to show that both messages carry the list untouched in
    // this mode.
    const QStringList fallbacks{QStringLiteral("b"), QStringLiteral("b"), QString()};
    ASSERT_TRUE(runSync(controller->reload(QStringLiteral("new"), fallbacks)));
    ASSERT_TRUE(runSync(controller->setFallbacks(fallbacks)));

    const auto messages = connection->messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(parsed(messages.at(0)),
              (QJsonObject{{QStringLiteral("action"), QStringLiteral("reload")},
                           {QStringLiteral("config"), QStringLiteral("new")},
                           {QStringLiteral("fallbacks"), QJsonArray::fromStringList(fallbacks)}}));
    // The list is named "configs" in this message but "fallbacks" in the reload message; the two
    // names are part of what the provider reads.
    EXPECT_EQ(parsed(messages.at(1)),
              (QJsonObject{{QStringLiteral("action"), QStringLiteral("setFallback")},
                           {QStringLiteral("configs"), QJsonArray::fromStringList(fallbacks)}}));
    EXPECT_FALSE(vaultState());
}

TEST_F(TunnelControllerTest, ReloadAndFallbacksUpdateTheVaultInKeychainVaultMode) {
    make(Mode::keychainVault);
    auto* connection = connectTunnel();

    ASSERT_TRUE(runSync(controller->reload(QStringLiteral("new"), {QStringLiteral("b")})));
    EXPECT_EQ(vaultState(), VpnPersistedState(QStringLiteral("new"), {QStringLiteral("b")}));
    // Replaces the fallbacks and keeps the stored primary. As the primary is now "new", that entry
    // is dropped from the list and "c" alone is stored.
    ASSERT_TRUE(runSync(controller->setFallbacks({QStringLiteral("c"), QStringLiteral("new")})));
    EXPECT_EQ(vaultState(), VpnPersistedState(QStringLiteral("new"), {QStringLiteral("c")}));

    // With nothing stored the message still goes out, and nothing is stored.
    ASSERT_TRUE(SharedVpnStateVault(keychain, kGroup).remove().ok());
    ASSERT_TRUE(runSync(controller->setFallbacks({QStringLiteral("d")})));
    EXPECT_FALSE(vaultState());
    EXPECT_EQ(connection->messageActions(),
              (QStringList{QStringLiteral("reload"), QStringLiteral("setFallback"),
                           QStringLiteral("setFallback")}));
}

TEST_F(TunnelControllerTest, RepliesAreReadLeniently) {
    using Render = std::function<QCoro::Task<QString>(TunnelController&)>;
    // The helpers from here on turn each query's typed result into text, so that one table can
    // hold cases for five queries with different return types.
    const auto running = [](TunnelController& c) -> QCoro::Task<QString> {
        co_return (co_await c.isRunning()) ? QStringLiteral("true") : QStringLiteral("false");
    };
    const auto config = [](TunnelController& c) -> QCoro::Task<QString> {
        co_return co_await c.activeConfig();
    };
    const auto traffic = [](TunnelController& c) -> QCoro::Task<QString> {
        const auto bytes = co_await c.trafficBytes();
        co_return QStringLiteral("%1/%2").arg(bytes.up).arg(bytes.down);
    };
    const auto blocked = [](TunnelController& c) -> QCoro::Task<QString> {
        co_return QString::number(co_await c.blockedBytes());
    };
    const auto events = [](TunnelController& c) -> QCoro::Task<QString> {
        QJsonArray array;
        for (const auto& event : co_await c.failoverEvents(2)) {
            array.append(event);
        }
        co_return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    };
    struct Case {
        const char* action;
        std::optional<QByteArray> reply;
        Render render;
        const char* expected;
    };
    // Odd replies give a default, not an error. A running flag counts when it is true or 1, not 2
    // or "true". Numbers are cut toward zero (7.9 gives 7, -3.5 gives -3), booleans count as 1 or
    // 0, and strings as 0. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must be
    // read as an integer; 1e30 is capped at the largest 64-bit value. One event that is not an
    // object voids the whole list.
    const std::vector<Case> cases{
        {"isRunning", R"({"running":true})", running, "true"},
        {"isRunning", R"({"running":1})", running, "true"},
        {"isRunning", R"({"running":0})", running, "false"},
        {"isRunning", R"({"running":2})", running, "false"},
        {"isRunning", R"({"running":"true"})", running, "false"},
        {"isRunning", R"([{"running":true}])", running, "false"},
        {"isRunning", "not json", running, "false"},
        {"isRunning", std::nullopt, running, "false"},
        {"activeConfig", R"({"config":"{\"log\":{}}"})", config, R"({"log":{}})"},
        {"activeConfig", R"({"config":5})", config, ""},
        {"trafficBytes", R"({"up":10})", traffic, "10/0"},
        {"trafficBytes", R"({"up":"5","down":7.9})", traffic, "0/7"},
        {"trafficBytes", R"({"up":true,"down":false})", traffic, "1/0"},
        {"trafficBytes", R"({"up":9007199254740993,"down":-3.5})", traffic, "9007199254740993/-3"},
        {"blockedBytes", R"({"value":2.9})", blocked, "2"},
        {"blockedBytes", R"({"value":1e30})", blocked, "9223372036854775807"},
        {"blockedBytes", R"({"value":null})", blocked, "0"},
        {"blockedBytes", "", blocked, "0"},
        {"failoverEvents", R"({"events":[{"sequence":3},{"sequence":4,"to":"b"}]})", events,
         R"([{"sequence":3},{"sequence":4,"to":"b"}])"},
        {"failoverEvents", R"({"events":[{"sequence":3},4]})", events, "[]"},
        {"failoverEvents", R"({"events":{"sequence":3}})", events, "[]"},
    };

    make(Mode::systemExtension);
    auto* connection = connectTunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.reply.value_or("(no data)").toStdString());
        // The reply is set up right before the query that uses it, so each row meets its own
        // answer although they share one connection.
        connection->pushReply(QString::fromLatin1(c.action), Reply::bytes(c.reply));
        const auto rendered = runSync(c.render(*controller));
        ASSERT_TRUE(rendered);
        EXPECT_EQ(*rendered, QString::fromUtf8(c.expected));
    }
    // Looks at the message of the last row, so that row has to stay a failoverEvents query. The 2
    // is the argument given in the events helper.
    EXPECT_EQ(parsed(connection->messages().last()),
              (QJsonObject{{QStringLiteral("action"), QStringLiteral("failoverEvents")},
                           {QStringLiteral("after"), 2}}));
}

TEST_F(TunnelControllerTest, IsRunningAsksOnlyAConnectedTunnel) {
    make(Mode::systemExtension);
    // The clock is not moved, so the tunnel stays in the connecting state for the rest of the
    // test.
    ASSERT_TRUE(runSync(controller->start(QStringLiteral("primary"), {}, false)));
    deliver();
    ASSERT_EQ(controller->status(), VpnStatus::connecting);
    auto* connection = system.connection(system.stored().first().identifier);

    // The controller answers false by itself here; no message reaches the provider.
    EXPECT_FALSE(runSync(controller->isRunning()).value());
    EXPECT_TRUE(connection->messages().isEmpty());
    // The other queries ask whatever the status, as long as the session is up.
    EXPECT_EQ(runSync(controller->activeConfig()).value(), QStringLiteral("primary"));
}

TEST_F(TunnelControllerTest, ASilentProviderCostsFiveSecondsARefusalNothing) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel();

    connection->setReply(QStringLiteral("blockedBytes"), Reply::silence());
    StartedTask<qint64> silent(controller->blockedBytes());
    clock.advance(4999ms);
    deliver();
    EXPECT_FALSE(silent.done());
    clock.advance(1ms);
    // The wait ends at exactly 5000 ms and gives the default value, the same limit that stop()
    // keeps for its "forget" message.
    ASSERT_TRUE(silent.done());
    EXPECT_EQ(silent.value(), 0);

    connection->setReply(QStringLiteral("blockedBytes"), Reply::refusal());
    StartedTask<qint64> refused(controller->blockedBytes());
    // Done without moving the clock: a refusal ends the query at once. No pending timer may remain
    // either, so the time-out must be cancelled when a query ends early.
    EXPECT_TRUE(refused.done());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(TunnelControllerTest, ALateAnswerIsDropped) {
    make(Mode::systemExtension);
    auto* connection = connectTunnel();
    connection->setReply(QStringLiteral("activeConfig"),
                         Reply::json({{QStringLiteral("config"), QStringLiteral("late")}}, 6s));

    StartedTask<QString> query(controller->activeConfig());
    // The answer is due after 6 seconds but the wait ends after 5, so the query finishes empty.
    // When the answer does arrive a second later, it must neither change the value nor resume the
    // finished task.
    clock.advance(5s);
    ASSERT_TRUE(query.done());
    EXPECT_EQ(query.value(), QString());
    clock.advance(1s);
    deliver();
    EXPECT_EQ(query.value(), QString());

    // An answer before the time-out counts and ends the wait at once.
    connection->setReply(QStringLiteral("activeConfig"),
                         Reply::json({{QStringLiteral("config"), QStringLiteral("quick")}}, 2s));
    StartedTask<QString> quick(controller->activeConfig());
    clock.advance(2s);
    ASSERT_TRUE(quick.done());
    EXPECT_EQ(quick.value(), QStringLiteral("quick"));
    // Moves well past the 5-second mark, where a time-out still armed would replace the value
    // already delivered.
    clock.advance(10s);
    EXPECT_EQ(quick.value(), QStringLiteral("quick"));
}

TEST_F(TunnelControllerTest, RefreshFindsARunningTunnel) {
    const auto identifier = system.install(installed(kProvider));
    system.connection(identifier)->simulateStatus(VpnStatus::connected);
    const auto connectedAt = system.connection(identifier)->connectedDate();
    // Uses up the notification before the controller is made, so the connected status below can
    // come from nothing but the refresh.
    deliver();
    make(Mode::systemExtension);
    ASSERT_TRUE(runSync(controller->refresh()));
    EXPECT_EQ(controller->status(), VpnStatus::connected);
    EXPECT_EQ(reported, std::vector{VpnStatus::connected});
    // The time is the connection's own, from before the controller existed, and not the moment of
    // the refresh.
    EXPECT_EQ(controller->connectedAt(), connectedAt);
}

} // namespace
