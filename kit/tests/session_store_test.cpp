/*
 * Exercises how a signed-in session and a provisioning capability are saved to, loaded from and
 * cleared out of a keychain. Most tests use an in-memory keychain reached through a table of
 * replaceable operations, so that one step can be made to fail while the others still reach the
 * same storage. They look at both sides: what the store answers and which items the keychain holds
 * afterwards. The last test repeats the round trip through the user's secret service and is
 * skipped where that is not enabled or does not answer.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include <cmath>

#include "kit/api/answers/provisioning_capability.h"
#include "kit/account/session_store.h"
#include "platform/testing/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/tests/keychain_test_support.h"

namespace tovani::kit {
namespace {

using platform::MemoryKeychain;
using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;

const QString kGroup = QStringLiteral("team.app.tovani");

// Most fields get a distinct value so that a round trip that loses or swaps one can show up as an
// inequality. The quarter second in lastGoodReceivedAt does the same for the fraction of a time.
Session sampleSession() {
    Session session(QStringLiteral("token-1"), QStringLiteral("acct-1"), QStringLiteral("email"));
    session.email = QStringLiteral("user@example.com");
    session.configLink = QStringLiteral("vless://a");
    session.configCandidates = {"vless://a", "vless://b"};
    session.lastGoodReceivedAt = 1'800'000'000.25;
    session.lastGoodMaxWallClockSeen = 1'800'000'500;
    session.deviceLimit = 5;
    return session;
}

const ProvisioningCapability kCapability{QStringLiteral("prov-1"), QStringLiteral("s3cret"),
                                         QStringLiteral("device-1"), 1'800'000'120.5,
                                         QStringLiteral("google")};

class SessionStoreTest : public ::testing::Test {
protected:
    MemoryKeychain keychain;
    // Refers to the keychain above, so it has to be declared after it: members are initialised in
    // declaration order. Tests copy this table and replace single entries.
    KeychainOperations operations = KeychainOperations::over(keychain);

    // Looks past the store at the raw items. No group is named, so an item left behind in another
    // group counts too.
    QList<platform::KeychainItem> items(const QString& account) const {
        return keychain.items(Keychain::service(), account);
    }
};

TEST_F(SessionStoreTest, ASavedSessionLoadsBackEqual) {
    EXPECT_EQ(SessionStore::load(kGroup, operations), std::nullopt);
    const Session session = sampleSession();
    EXPECT_TRUE(SessionStore::save(session, kGroup, operations));
    EXPECT_EQ(SessionStore::load(kGroup, operations), session);
    // Exactly one item, in the requested group: the save must not leave copies elsewhere.
    ASSERT_EQ(items(SessionStore::sessionAccount()).size(), 1);
    EXPECT_EQ(items(SessionStore::sessionAccount())[0].accessGroup, kGroup);
}

TEST_F(SessionStoreTest, ASaveThatCannotBeStoredOrVerifiedIsAFailure) {
    // Reads through the working operation, then changes the returned bytes, so the item is found
    // but differs from what was saved. The replaced text must match the token in sampleSession(),
    // or the read-back would be equal and the case would prove nothing.
    auto corruptingRead = operations;
    corruptingRead.copyMatching = [this](const platform::KeychainQuery& query,
                                         platform::KeychainItem* item) {
        const int result = operations.copyMatching(query, item);
        item->data.replace("token-1", "token-2");
        return result;
    };
    auto failingRead = operations;
    failingRead.copyMatching = [](const platform::KeychainQuery&, platform::KeychainItem*) {
        return status::notAvailable;
    };
    auto refusedWrite = operations;
    // Only update is replaced. The case expects no item afterwards, so a save whose update fails
    // with notAvailable must give up instead of going on to add the item.
    refusedWrite.update = [](const platform::KeychainQuery&, const QByteArray&) {
        return status::notAvailable;
    };
    const struct {
        const char* name;
        const KeychainOperations& operations;
        // The written data stays when only the read-back failed.
        bool written;
    } cases[] = {
        {"write refused", refusedWrite, false},
        {"read-back fails", failingRead, true},
        {"read-back differs", corruptingRead, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a new keychain empties the storage in place. All three tables still refer to
        // this same object, so each case starts without the item the one before may have left.
        keychain = MemoryKeychain();
        EXPECT_FALSE(SessionStore::save(sampleSession(), kGroup, c.operations));
        EXPECT_EQ(items(SessionStore::sessionAccount()).size(), c.written ? 1 : 0);
    }
}

TEST_F(SessionStoreTest, ASessionJsonCannotCarryIsRefusedBeforeAnythingIsWritten) {
    ASSERT_TRUE(SessionStore::save(sampleSession(), kGroup, operations));
    Session broken = sampleSession();
    // The new token makes an overwrite visible: had the refused save written anything, the load
    // below would no longer equal the sample.
    broken.token = QStringLiteral("token-2");
    // JSON has no number for NaN, so this session cannot be serialised.
    broken.lastGoodReceivedAt = std::nan("");
    EXPECT_FALSE(SessionStore::save(broken, kGroup, operations));
    EXPECT_EQ(SessionStore::load(kGroup, operations), sampleSession());
}

TEST_F(SessionStoreTest, AnUnreadableItemLoadsAsSignedOut) {
    // The one defect here is deviceBlocked, a number where the strict reader wants a Boolean. The
    // load must answer as if no session were stored.
    keychain.put(
        Keychain::service(), SessionStore::sessionAccount(), kGroup,
        R"({"token":"t","accountId":"a","authMethod":"email","configCandidates":[],)"
        R"("lastGoodReceivedAt":0,"lastGoodMaxWallClockSeen":0,"deviceBlocked":0,"deviceLimit":1})");
    EXPECT_EQ(SessionStore::load(kGroup, operations), std::nullopt);
}

TEST_F(SessionStoreTest, ASessionOutsideTheGroupIsLoadedAndMovedIn) {
    // A valid item under another group. toJson() returns an optional, which holds a value here
    // because the sample's times are finite.
    keychain.put(Keychain::service(), SessionStore::sessionAccount(), QStringLiteral("old"),
                 *sampleSession().toJson());
    // This load also writes: it finds the item outside kGroup and moves it in. The single item
    // checked below shows that the old group keeps no copy.
    EXPECT_EQ(SessionStore::load(kGroup, operations), sampleSession());
    ASSERT_EQ(items(SessionStore::sessionAccount()).size(), 1);
    EXPECT_EQ(items(SessionStore::sessionAccount())[0].accessGroup, kGroup);
}

TEST_F(SessionStoreTest, TheProvisioningCapabilityIsKeptUntilRemoved) {
    SessionStore::saveProvisioning(kCapability, kGroup, operations);
    EXPECT_EQ(SessionStore::loadProvisioning(kGroup, operations), kCapability);
    // Saving nothing is how the capability is removed; the item itself goes, not just its content.
    SessionStore::saveProvisioning(std::nullopt, kGroup, operations);
    EXPECT_EQ(SessionStore::loadProvisioning(kGroup, operations), std::nullopt);
    EXPECT_TRUE(items(SessionStore::provisioningAccount()).isEmpty());

    auto unstorable = kCapability;
    // Infinity has no JSON form either, but the outcome differs from that of a session. A refused
    // session save keeps the earlier item, while an unstorable capability must not leave the
    // earlier one loadable, which is why a good one is saved first.
    unstorable.expiresAt = HUGE_VAL;
    SessionStore::saveProvisioning(kCapability, kGroup, operations);
    SessionStore::saveProvisioning(unstorable, kGroup, operations);
    EXPECT_EQ(SessionStore::loadProvisioning(kGroup, operations), std::nullopt);
}

TEST_F(SessionStoreTest, ClearRemovesTheSessionAndCapabilityFromEveryGroupButNotTheDevice) {
    // Clearing with nothing stored must not disturb the save that follows.
    SessionStore::clear(operations);
    ASSERT_TRUE(SessionStore::save(sampleSession(), kGroup, operations));
    // A second session item in another group, with content that is no session at all, so clear()
    // has to remove it without being able to read it.
    keychain.put(Keychain::service(), SessionStore::sessionAccount(), QStringLiteral("old"), "x");
    SessionStore::saveProvisioning(kCapability, kGroup, operations);
    // Same service and group, different account. Its survival shows that clear() picks its
    // accounts and does not wipe the whole service.
    keychain.put(Keychain::service(), QStringLiteral("deviceId"), kGroup, "0123456789abcdef");

    SessionStore::clear(operations);
    EXPECT_TRUE(items(SessionStore::sessionAccount()).isEmpty());
    EXPECT_TRUE(items(SessionStore::provisioningAccount()).isEmpty());
    EXPECT_EQ(items(QStringLiteral("deviceId")).size(), 1);
}

// The session item through the user's real secret service.
TEST(SessionStoreSecretServiceTest, ASessionRoundTripsThroughTheSecretService) {
    if (!testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << testing::kSecretServiceSkipMessage;
    }
    platform::SecretServiceKeychain keychain(std::chrono::seconds(10));
    const auto operations = KeychainOperations::over(keychain);
    // A group of its own keeps parallel tests on the shared keyring apart.
    const QString group = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::Id128);
    const platform::KeychainQuery item{Keychain::service(), SessionStore::sessionAccount(), group};
    // Only the status matters here, so no output item is passed. A new group normally gives
    // itemNotFound; notAvailable means there is no service to test against, which is a reason to
    // skip and not a failure.
    if (keychain.copyMatching(item, nullptr) == status::notAvailable) {
        GTEST_SKIP() << "no secret service answers on this session bus";
    }

    Session session = sampleSession();
    // Letters outside ASCII check that the text survives encoding on the way through the service.
    session.email = QStringLiteral("ünïcode@example.com");
    EXPECT_TRUE(SessionStore::save(session, group, operations));
    EXPECT_EQ(SessionStore::load(group, operations), session);
    // The second save meets an existing item, so it covers replacing as well as the first write.
    session.deviceBlocked = true;
    EXPECT_TRUE(SessionStore::save(session, group, operations));
    EXPECT_EQ(SessionStore::load(group, operations), session);

    // Leaves the user's keyring as it was found. The checks above use EXPECT, which does not end
    // the test on failure, so this removal is still reached. The lookup after it shows that the
    // second save left no duplicate in the group.
    EXPECT_EQ(keychain.remove(item), status::success);
    EXPECT_EQ(keychain.copyMatching(item, nullptr), status::itemNotFound);
}

} // namespace
} // namespace tovani::kit
