/*
 * Checks how Keychain reads, writes, moves and removes one account's item across access groups,
 * with an in-memory keychain in place of the system's. The fixture's tests pass in a
 * KeychainOperations value built over the fixture's MemoryKeychain, so that a test can replace a
 * single operation or make it fail. They then look at what is stored and at how often an operation
 * ran. The table of group names needs no keychain at all.
 */
#include <gtest/gtest.h>

#include "kit/account/keychain.h"
#include "platform/testing/memory_keychain.h"

namespace tovani::kit {
namespace {

using platform::MemoryKeychain;
using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;

const QString kAccount = QStringLiteral("tovani.session.secrets.v1");
const QString kGroup = QStringLiteral("team.app.tovani");
const QString kOldGroup = QStringLiteral("team.app.tovani.old");
const QByteArray kData = QByteArrayLiteral("secret bytes");

class KeychainTest : public ::testing::Test {
protected:
    MemoryKeychain keychain;
    // Declared after `keychain` because members are initialised in declaration order and this one
    // is built from it.
    KeychainOperations operations = KeychainOperations::over(keychain);

    // Covers all groups at once, so a size of 2 means that a copy stands beside the old item.
    QList<platform::KeychainItem> stored() const {
        return keychain.items(Keychain::service(), kAccount);
    }
    void putIn(std::optional<QString> group, const QByteArray& data = kData) {
        keychain.put(Keychain::service(), kAccount, std::move(group), data);
    }
};

// An unset or empty value gives no group, and neither does one that still holds a `$(...)` build
// placeholder, at its start or further in as in `team.$(GROUP)`. A plain value comes back
// unchanged.
TEST(KeychainAccessGroupTest, OnlyAConcreteValueNamesAGroup) {
    const struct {
        std::optional<QString> configured;
        std::optional<QString> group;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("$(AppIdentifierPrefix)app.tovani"), std::nullopt},
        {QStringLiteral("team.$(GROUP)"), std::nullopt},
        {QStringLiteral("team.app.tovani"), QStringLiteral("team.app.tovani")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Keychain::accessGroup(c.configured), c.group)
            << c.configured.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST_F(KeychainTest, WithoutAGroupAReadFindsAnyGroupAndMovesNothing) {
    putIn(kOldGroup);
    EXPECT_EQ(Keychain::read(kAccount, std::nullopt, operations), kData);
    // Call counts cannot be negative, so a sum of 0 shows that none of the three ran.
    EXPECT_EQ(keychain.callCount(Operation::update) + keychain.callCount(Operation::add) +
                  keychain.callCount(Operation::remove),
              0);
    // Items under two different account names exist by now, so the nullopt below shows that the
    // lookup matches the account and does not take whatever the service holds.
    keychain.put(Keychain::service(), QStringLiteral("other"), std::nullopt, kData);
    EXPECT_EQ(Keychain::read(QStringLiteral("absent"), std::nullopt, operations), std::nullopt);
}

TEST_F(KeychainTest, AnItemInAnotherGroupIsMovedAfterItsCopyReadsBackEqual) {
    putIn(kOldGroup);
    EXPECT_EQ(Keychain::read(kAccount, kGroup, operations), kData);
    const auto items = stored();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].accessGroup, kGroup);
    EXPECT_EQ(items[0].data, kData);

    // Once moved, the item is found by the first lookup in its group. That costs one call, where
    // the moving read needed two lookups and a read-back.
    const int readsBefore = keychain.callCount(Operation::copyMatching);
    EXPECT_EQ(Keychain::read(kAccount, kGroup, operations), kData);
    EXPECT_EQ(keychain.callCount(Operation::copyMatching), readsBefore + 1);
}

TEST_F(KeychainTest, AFailedMoveStillGivesTheDataAndKeepsTheOldItem) {
    // The first two reads look for the item; the third reads the copy back.
    int reads = 0;
    auto unreadableCopy = operations;
    unreadableCopy.copyMatching = [&](const platform::KeychainQuery& query,
                                      platform::KeychainItem* item) {
        // The third call answers without asking the keychain: the copy has been stored but cannot
        // be seen.
        return ++reads == 3 ? status::itemNotFound : operations.copyMatching(query, item);
    };
    auto corruptingCopy = operations;
    corruptingCopy.add = [&](const platform::KeychainQuery& query, const QByteArray& data) {
        // The stored copy is one byte longer than the original, so the comparison after reading it
        // back must fail.
        return operations.add(query, data + "!");
    };
    auto refusedCopy = operations;
    refusedCopy.add = [](const platform::KeychainQuery&, const QByteArray&) {
        return status::notAvailable;
    };
    const struct {
        const char* name;
        const KeychainOperations& operations;
        // The copy stays beside the old item unless it could not be made.
        qsizetype items;
    } cases[] = {
        {"copy refused", refusedCopy, 1},
        {"copy not readable", unreadableCopy, 2},
        {"copy reads back different", corruptingCopy, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigns into the same object, which the altered operations above still act on.
        keychain = MemoryKeychain();
        putIn(kOldGroup);
        // The counter is shared by reference with `unreadableCopy`, so each case has to start it
        // again for "third" to mean the read-back.
        reads = 0;
        EXPECT_EQ(Keychain::read(kAccount, kGroup, c.operations), kData);
        EXPECT_EQ(stored().size(), c.items);
        EXPECT_EQ(stored().first().accessGroup, kOldGroup);
        EXPECT_EQ(stored().first().data, kData);
        // The old item may go only once an equal copy has been read back, and a bad copy is not
        // cleaned up either.
        EXPECT_EQ(keychain.callCount(Operation::remove), 0);
    }
}

TEST_F(KeychainTest, AnItemWithoutAGroupIsReturnedAndNotMoved) {
    putIn(std::nullopt);
    EXPECT_EQ(Keychain::read(kAccount, kGroup, operations), kData);
    EXPECT_EQ(keychain.callCount(Operation::update) + keychain.callCount(Operation::add), 0);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(KeychainTest, AReadThatFailsGivesNothing) {
    putIn(kGroup);
    // The item is present in the requested group, so the nullopt below comes from the failing
    // lookup and not from a missing item.
    keychain.failNext(Operation::copyMatching, status::notAvailable, -1);
    EXPECT_EQ(Keychain::read(kAccount, kGroup, operations), std::nullopt);
}

TEST_F(KeychainTest, WriteAddsAnAbsentItemAndReplacesOnlyTheDataOfAPresentOne) {
    EXPECT_TRUE(Keychain::write(kData, kAccount, kGroup, operations));
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored()[0].accessGroup, kGroup);

    EXPECT_TRUE(Keychain::write("newer", kAccount, kGroup, operations));
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored()[0].data, "newer");
    // Still one add after two writes: the second write went through update.
    EXPECT_EQ(keychain.callCount(Operation::add), 1);
}

TEST_F(KeychainTest, AWriteTheKeychainRefusesIsReportedAsFailure) {
    // A refused update must not be followed by an add. That the update case fails on an empty
    // keychain also shows that write tries update first, even for an absent item.
    for (const auto operation : {Operation::update, Operation::add}) {
        keychain = MemoryKeychain();
        operations = KeychainOperations::over(keychain);
        keychain.failNext(operation, status::notAvailable);
        EXPECT_FALSE(Keychain::write(kData, kAccount, kGroup, operations));
        EXPECT_TRUE(stored().isEmpty());
    }
}

TEST_F(KeychainTest, RemoveDeletesTheItemFromEveryGroupOnly) {
    putIn(kGroup);
    putIn(kOldGroup);
    putIn(std::nullopt);
    // Same service and same group as one of the removed items, so only the account name can spare
    // it.
    keychain.put(Keychain::service(), QStringLiteral("deviceId"), kGroup, kData);
    Keychain::remove(kAccount, operations);
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(keychain.items(Keychain::service(), QStringLiteral("deviceId")).size(), 1);
}

} // namespace
} // namespace tovani::kit
