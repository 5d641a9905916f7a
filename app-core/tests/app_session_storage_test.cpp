#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <cmath>

#include "app-core/analytics.h"
#include "app-core/app_session_storage.h"
#include "kit/account/keychain.h"
#include "kit/account/session_store.h"
#include "platform/keychain/system_keychain.h"
#include "platform/tests/keychain_test_support.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"

namespace tovani::app_core {
namespace {

namespace status = platform::keychain_status;
using ::testing::_;
using tovani::testing::runSync;

kit::Session sampleSession() {
    kit::Session session(QStringLiteral("token-live"), QStringLiteral("acct-live"),
                         QStringLiteral("google"));
    session.email = QStringLiteral("ünïcode@example.com");
    session.configLink = QStringLiteral("vless://a");
    session.configCandidates = {QStringLiteral("vless://a"), QStringLiteral("vless://b")};
    session.lastGoodReceivedAt = 1'800'000'000.25;
    session.lastGoodMaxWallClockSeen = 1'800'000'500;
    session.deviceLimit = 4;
    return session;
}

// The result of a storage call, which must finish.
template <typename T> T awaited(QCoro::Task<T> task) {
    auto result = runSync(std::move(task), std::chrono::seconds(30));
    EXPECT_TRUE(result) << "the keychain call did not finish";
    return result ? std::move(*result) : T();
}

const kit::ProvisioningCapability kCapability{QStringLiteral("prov-live"), QStringLiteral("s3cret"),
                                              QStringLiteral("device-live"), 1'800'000'120.5,
                                              QStringLiteral("email")};

TEST(AppSessionStorageLiveTest, RoundTripsThroughTheSecretService) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    // The application's own storage writes the fixed items of the account, in
    // no access group, and clearing removes them from every group: on the
    // shared keyring that would read and delete other tests' items.
    if (!tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    platform::KeychainBackend& keychain = platform::systemKeychain();
    const platform::KeychainQuery anySession{kit::Keychain::service(),
                                             kit::SessionStore::sessionAccount(), std::nullopt};
    if (keychain.copyMatching(anySession, nullptr) == status::notAvailable) {
        GTEST_SKIP() << "no secret service answers on this session bus";
    }
    const AppSessionStorage storage = AppSessionStorage::live();
    EXPECT_EQ(awaited(storage.load()), std::nullopt);
    EXPECT_EQ(awaited(storage.loadProvisioning()), std::nullopt);

    // Saved, then replaced in place.
    kit::Session session = sampleSession();
    ASSERT_TRUE(awaited(storage.save(session)));
    EXPECT_EQ(awaited(storage.load()), session);
    session.deviceBlocked = true;
    session.configLink = QStringLiteral("vless://b");
    ASSERT_TRUE(awaited(storage.save(session)));
    EXPECT_EQ(awaited(storage.load()), session);

    // A session that cannot be stored is refused and the stored one stays.
    kit::Session unstorable = session;
    unstorable.token = QStringLiteral("token-other");
    unstorable.lastGoodReceivedAt = std::nan("");
    EXPECT_FALSE(awaited(storage.save(unstorable)));
    EXPECT_EQ(awaited(storage.load()), session);

    // The pending capability is its own item: removing it leaves the session.
    EXPECT_TRUE(runSync(storage.saveProvisioning(kCapability)));
    EXPECT_EQ(awaited(storage.loadProvisioning()), kCapability);
    EXPECT_TRUE(runSync(storage.saveProvisioning(std::nullopt)));
    EXPECT_EQ(awaited(storage.loadProvisioning()), std::nullopt);
    EXPECT_EQ(awaited(storage.load()), session);

    // Clearing removes the session and the capability, and only them.
    const platform::KeychainQuery device{kit::Keychain::service(), QStringLiteral("deviceId"),
                                         std::nullopt};
    ASSERT_EQ(keychain.add(device, "0123456789abcdef"), status::success);
    EXPECT_TRUE(runSync(storage.saveProvisioning(kCapability)));
    EXPECT_TRUE(runSync(storage.clear()));
    EXPECT_EQ(awaited(storage.load()), std::nullopt);
    EXPECT_EQ(awaited(storage.loadProvisioning()), std::nullopt);
    EXPECT_EQ(keychain.copyMatching(anySession, nullptr), status::itemNotFound);
    EXPECT_EQ(keychain.copyMatching(device, nullptr), status::success);

    // Saves asked for back to back reach the keychain in that order.
    kit::Session later = session;
    later.configLink = QStringLiteral("vless://c");
    QCoro::Task<bool> savedFirst = storage.save(session);
    QCoro::Task<bool> savedLater = storage.save(later);
    EXPECT_TRUE(awaited(std::move(savedLater)));
    EXPECT_TRUE(awaited(std::move(savedFirst)));
    EXPECT_EQ(awaited(storage.load()), later);

    // A cleared keyring takes a new session again.
    ASSERT_TRUE(awaited(storage.save(sampleSession())));
    EXPECT_EQ(awaited(storage.load()), sampleSession());
    EXPECT_TRUE(runSync(storage.clear()));
    keychain.remove(device);
    EXPECT_EQ(awaited(storage.load()), std::nullopt);
}

class MockAnalytics final : public Analytics {
public:
    MOCK_METHOD(void, track, (const QString& event, const Params& params), (override));
    MOCK_METHOD(void, identify, (const std::optional<QString>& accountId), (override));
};

TEST(AnalyticsTest, TrackingANameAloneSendsItOnceWithNoParameters) {
    MockAnalytics mock;
    EXPECT_CALL(mock, track(QStringLiteral("vpn_disconnect"), Analytics::Params{})).Times(1);
    EXPECT_CALL(mock, identify(_)).Times(0);
    Analytics& sink = mock;
    sink.track(AnalyticsEvent::vpnDisconnect);
}

} // namespace
} // namespace tovani::app_core
