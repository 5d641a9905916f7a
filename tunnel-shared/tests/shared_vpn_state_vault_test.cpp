/*
 * Tests the keychain vault, mostly against an in-memory keychain that counts calls and can be told
 * to fail the next call of one operation. This lets the tests tell apart what the vault reports,
 * what it asked of the keychain and what is stored afterwards. One test makes a round trip through
 * the session's real secret service and is skipped where none answers.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include "platform/testing/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

using tovani::platform::MemoryKeychain;
using tovani::tunnel_shared::SharedVpnStateVault;
using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnStateVaultError;
using Kind = VpnStateVaultError::Kind;
using Operation = MemoryKeychain::Operation;
namespace status = tovani::platform::keychain_status;

namespace {

const QString kGroup = "TEAM.app.tovani.shared";

class SharedVpnStateVaultTest : public ::testing::Test {
protected:
    // Gives the data only if there is exactly one item; none or several give an empty array, so a
    // comparison with real data also fails on a stray second item.
    QByteArray stored() const {
        const auto items = keychain.items(SharedVpnStateVault::service, "sticky-state-v1");
        return items.size() == 1 ? items.first().data : QByteArray();
    }
    // Counts both ways of writing, as a save may use either or both.
    int writes() const {
        return keychain.callCount(Operation::update) + keychain.callCount(Operation::add);
    }

    // Declared before `vault`, which is given a reference to it and so must be built after it and
    // destroyed before it.
    MemoryKeychain keychain;
    SharedVpnStateVault vault{keychain, kGroup};
};

} // namespace

TEST_F(SharedVpnStateVaultTest, SaveStoresTheNormalisedStateInTheGroupAndLoadReadsIt) {
    const auto saved = vault.save(VpnPersistedState("A", {"B", "B", "A", ""}));
    ASSERT_TRUE(saved.ok()) << int(saved.error().kind);

    // Looks into the keychain directly, since a load through the same vault could not show a wrong
    // group or a form that was normalised only on reading.
    const auto items = keychain.items(SharedVpnStateVault::service, "sticky-state-v1");
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().accessGroup, kGroup);
    EXPECT_EQ(VpnPersistedState::fromJson(items.first().data), VpnPersistedState("A", {"B"}));

    const auto loaded = vault.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value(), VpnPersistedState("A", {"B"}));
}

TEST_F(SharedVpnStateVaultTest, FirstSaveAddsAndLaterSavesUpdate) {
    ASSERT_TRUE(vault.save(VpnPersistedState("A", {})).ok());
    // The first save tries an update, finds no item and adds one: one update, one add. The second
    // save's update succeeds, which makes two updates and still one add.
    EXPECT_EQ(keychain.callCount(Operation::add), 1);
    ASSERT_TRUE(vault.save(VpnPersistedState("C", {"D"})).ok());
    EXPECT_EQ(keychain.callCount(Operation::add), 1);
    EXPECT_EQ(keychain.callCount(Operation::update), 2);
    EXPECT_EQ(vault.load().value(), VpnPersistedState("C", {"D"}));
}

TEST_F(SharedVpnStateVaultTest, InvalidStatesAreRefusedBeforeAnyWrite) {
    ASSERT_TRUE(vault.save(VpnPersistedState("old", {})).ok());
    const QByteArray before = stored();
    // Taken after a good save, so the counts are not zero here; what matters is that the refused
    // saves leave them unchanged.
    const int writesBefore = writes();
    VpnPersistedState versionZero("A", {});
    versionZero.version = 0;
    for (const auto& state : {VpnPersistedState("", {"B"}), versionZero}) {
        const auto result = vault.save(state);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, Kind::invalidPayload);
    }
    EXPECT_EQ(writes(), writesBefore);
    EXPECT_EQ(stored(), before);
}

TEST_F(SharedVpnStateVaultTest, EmptyStoreLoadsNothingAndDeletesCleanly) {
    const auto loaded = vault.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value());
    // Nothing has been stored yet, so this covers deleting an item that does not exist.
    EXPECT_TRUE(vault.remove().ok());

    ASSERT_TRUE(vault.save(VpnPersistedState("A", {})).ok());
    EXPECT_TRUE(vault.remove().ok());
    EXPECT_FALSE(vault.load().value());
}

TEST_F(SharedVpnStateVaultTest, UnusableAccessGroupFailsBeforeTouchingTheKeychain) {
    // No setting, an empty one and one whose build variable was not expanded are treated alike.
    for (const auto& setting : std::vector<std::optional<QString>>{
             std::nullopt, QString(""), QString("$(AppIdentifierPrefix)app.tovani")}) {
        SCOPED_TRACE(setting.value_or("<missing>").toStdString());
        const SharedVpnStateVault misconfigured(keychain, setting);
        EXPECT_FALSE(misconfigured.accessGroup());
        EXPECT_EQ(misconfigured.load().error().kind, Kind::missingAccessGroup);
        EXPECT_EQ(misconfigured.save(VpnPersistedState("A", {})).error().kind,
                  Kind::missingAccessGroup);
        EXPECT_EQ(misconfigured.remove().error().kind, Kind::missingAccessGroup);
    }
    // The misconfigured vaults all use the fixture's keychain, so a count of zero holds for the
    // three settings together.
    for (auto operation :
         {Operation::copyMatching, Operation::add, Operation::update, Operation::remove}) {
        EXPECT_EQ(keychain.callCount(operation), 0);
    }
}

TEST_F(SharedVpnStateVaultTest, UnreadableStoredValuesAreInvalidAndKept) {
    // The cases are text that is no JSON, another version, an empty config and a missing
    // "fallbacks" key; the last shows that the key is required even when there are no fallbacks.
    for (const QByteArray& data :
         {QByteArray("not json"), QByteArray(R"({"version":2,"config":"A","fallbacks":[]})"),
          QByteArray(R"({"version":1,"config":"","fallbacks":[]})"),
          QByteArray(R"({"version":1,"config":"A"})")}) {
        SCOPED_TRACE(data.toStdString());
        keychain.put(SharedVpnStateVault::service, "sticky-state-v1", kGroup, data);
        const auto loaded = vault.load();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind, Kind::invalidPayload);
        // A load must not delete or rewrite what it cannot read.
        EXPECT_EQ(stored(), data);
    }
}

TEST_F(SharedVpnStateVaultTest, KeychainFailuresCarryTheirStatus) {
    ASSERT_TRUE(vault.save(VpnPersistedState("old", {})).ok());
    const QByteArray before = stored();

    keychain.failNext(Operation::copyMatching, status::notAvailable);
    EXPECT_EQ(vault.load().error(), VpnStateVaultError::keychainStatus(status::notAvailable));

    // This status is not `itemNotFound`, so the vault must not fall back to `add`, and the old
    // data has to survive.
    keychain.failNext(Operation::update, status::ioError);
    EXPECT_EQ(vault.save(VpnPersistedState("new", {})).error(),
              VpnStateVaultError::keychainStatus(status::ioError));
    EXPECT_EQ(stored(), before);

    keychain.failNext(Operation::remove, status::ioError);
    EXPECT_EQ(vault.remove().error(), VpnStateVaultError::keychainStatus(status::ioError));
    EXPECT_EQ(stored(), before);
}

TEST_F(SharedVpnStateVaultTest, FailedReadBackIsReportedWhileTheWrittenDataStays) {
    // The save below passes the fallbacks "B" and "new"; the second equals the config and is
    // dropped, so these are the exact bytes expected in the keychain.
    const QByteArray written = VpnPersistedState("new", {"B"}).toJson();
    struct Case {
        const char* name;
        int status;
        VpnStateVaultError expected;
    };
    const std::vector<Case> cases{
        {"nothing read back", status::itemNotFound, {Kind::verificationFailed}},
        {"the read-back's own failure passes through", status::notAvailable,
         VpnStateVaultError::keychainStatus(status::notAvailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not a valid state, but a save does not read the old item before it overwrites it, so
        // this does no harm.
        keychain.put(SharedVpnStateVault::service, "sticky-state-v1", kGroup, "old");
        // A save calls `copyMatching` only for its read-back, so the failure strikes after the
        // write. With `itemNotFound` the load succeeds with nothing, which fails the comparison;
        // the other status is passed on.
        keychain.failNext(Operation::copyMatching, c.status);
        const auto result = vault.save(VpnPersistedState("new", {"B", "new"}));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(stored(), written);
    }
}

TEST_F(SharedVpnStateVaultTest, AWriteThatDidNotLandFailsTheComparison) {
    ASSERT_TRUE(vault.save(VpnPersistedState("old", {})).ok());
    // The keychain answers success without storing anything.
    keychain.failNext(Operation::update, status::success);
    const auto result = vault.save(VpnPersistedState("new", {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Kind::verificationFailed);
}

TEST(SharedVpnStateVaultSecretService, RoundTripThroughTheSessionKeyring) {
    tovani::platform::SecretServiceKeychain keychain(std::chrono::seconds(10));
    // A group of its own, so parallel runs never meet in the shared keyring.
    const QString group = "test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const SharedVpnStateVault vault(keychain, group);
    const auto empty = vault.load();
    // Only this status skips the test; any other failure of the first load fails it below.
    if (!empty.ok() && empty.error() == VpnStateVaultError::keychainStatus(status::notAvailable)) {
        GTEST_SKIP() << "no secret service answers";
    }
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value());

    ASSERT_TRUE(vault.save(VpnPersistedState("A", {"B", "A"})).ok());
    // The first save has to add the item and this one has to update it, so both ways of writing
    // meet the real service.
    ASSERT_TRUE(vault.save(VpnPersistedState("C", {"D"})).ok());
    EXPECT_EQ(vault.load().value(), VpnPersistedState("C", {"D"}));

    // Service and account are the same as above, so only the group can keep the two items apart.
    const SharedVpnStateVault otherGroup(keychain, group + ".other");
    EXPECT_FALSE(otherGroup.load().value());

    // Also cleans up, so that a full run leaves no item in the user's keyring.
    EXPECT_TRUE(vault.remove().ok());
    EXPECT_FALSE(vault.load().value());
}

TEST_F(SharedVpnStateVaultTest, TheBuildsOwnGroupIsUsableWithoutAnySetting) {
    // The app and the provider both take it; a round trip through the real
    // secret service with it is in the tunnel end-to-end test.
    const auto group = SharedVpnStateVault::configuredAccessGroup();
    ASSERT_FALSE(group.isEmpty());
    // `accessGroup()` refuses a setting with this marker, so a build that left it unexpanded would
    // have no usable group.
    EXPECT_FALSE(group.contains("$("));
    const SharedVpnStateVault configured(keychain, group);
    EXPECT_EQ(configured.accessGroup(), group);
    ASSERT_TRUE(configured.save(VpnPersistedState("A", {})).ok());
    EXPECT_EQ(keychain.items(SharedVpnStateVault::service, "sticky-state-v1").first().accessGroup,
              group);
}
