/*
 * Tests how a device gets a lasting identifier and a display name. loadOrCreateId uses the
 * keychain's identifier if it is usable; otherwise it generates one and stores it, giving way to
 * one that was stored meanwhile. current() combines the identifier with a name built from the
 * model. An in-memory keychain stands behind the operations, so tests can place items, make calls
 * fail and count them.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "kit/account/device_identity.h"
#include "kit/account/keychain.h"
#include "platform/testing/memory_keychain.h"

namespace tovani::kit {
namespace {

using platform::MemoryKeychain;
using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;

const QString kGroup = QStringLiteral("team.app.tovani");

bool isHexId(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(id).hasMatch();
}

// `operations` is built from `keychain`, and members are initialised in the order they are
// declared, so `keychain` has to come first.
class DeviceIdentityTest : public ::testing::Test {
protected:
    MemoryKeychain keychain;
    KeychainOperations operations = KeychainOperations::over(keychain);

    void store(const QByteArray& data) {
        keychain.put(Keychain::service(), DeviceIdentity::account(), kGroup, data);
    }
    QList<platform::KeychainItem> stored() const {
        return keychain.items(Keychain::service(), DeviceIdentity::account());
    }
};

TEST(DeviceIdentityIdTest, ANewIdentifierIs32LowerCaseHexDigitsOfTheSecureSource) {
    // Returns as many bytes as it is asked for, so sixteen times "ab" also shows that 16 bytes are
    // requested.
    const auto fixed = [](qsizetype count) {
        return std::optional(QByteArray(count, '\xab'));
    };
    EXPECT_EQ(DeviceIdentity::generateId(fixed), QStringLiteral("ab").repeated(16));
    const QString first = DeviceIdentity::generateId();
    EXPECT_TRUE(isHexId(first)) << first.toStdString();
    EXPECT_NE(first, DeviceIdentity::generateId());
}

TEST(DeviceIdentityIdTest, AFailingSecureSourceNeverGivesASharedIdentifier) {
    // One source gives nothing, the other 4 bytes instead of 16. Using such output as it is would
    // give devices the same identifier, so the result must still be well formed and differ from
    // call to call.
    const DeviceIdentity::RandomBytes failures[] = {
        [](qsizetype) { return std::optional<QByteArray>(); },
        [](qsizetype) { return std::optional(QByteArray(4, '\0')); },
    };
    for (const auto& failing : failures) {
        const QString first = DeviceIdentity::generateId(failing);
        const QString second = DeviceIdentity::generateId(failing);
        EXPECT_TRUE(isHexId(first)) << first.toStdString();
        EXPECT_NE(first, QString(32, u'0'));
        EXPECT_NE(first, second);
    }
}

// Sixteen characters is the shortest length accepted, and the hex form is not required. The count
// of zero shows that a usable identifier is not written again.
TEST_F(DeviceIdentityTest, AStoredIdentifierOfSixteenCharactersOfAnyFormIsUsedUnchanged) {
    const QString stored = QStringLiteral("Not hex, but 16!");
    store(stored.toUtf8());
    EXPECT_EQ(DeviceIdentity::loadOrCreateId(kGroup, operations), stored);
    EXPECT_EQ(keychain.callCount(Operation::update) + keychain.callCount(Operation::add), 0);
}

TEST_F(DeviceIdentityTest, AnUnusableStoredIdentifierIsReplacedAndOverwritten) {
    // The length is counted in characters after decoding, so fifteen accented letters are too
    // short although they fill 30 bytes. Bytes that are not valid UTF-8 are refused whatever their
    // length.
    const QByteArray unusable[] = {
        QByteArrayLiteral("abc"),
        // Fifteen characters in more than sixteen bytes.
        QStringLiteral("ééééééééééééééé").toUtf8(),
        QByteArrayLiteral("\xff\xfe not UTF-8 at all, long enough"),
    };
    for (const auto& data : unusable) {
        keychain = MemoryKeychain();
        store(data);
        const QString id = DeviceIdentity::loadOrCreateId(kGroup, operations);
        EXPECT_TRUE(isHexId(id)) << id.toStdString();
        // A single item shows that the unusable one was overwritten and not joined by a second.
        ASSERT_EQ(stored().size(), 1);
        EXPECT_EQ(stored()[0].data, id.toUtf8());
    }
}

TEST_F(DeviceIdentityTest, AMissingIdentifierIsCreatedInTheGroupAndKept) {
    const QString id = DeviceIdentity::loadOrCreateId(kGroup, operations);
    EXPECT_TRUE(isHexId(id));
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored()[0].accessGroup, kGroup);
    // The second call must find the item stored by the first; a failed write would show up here as
    // a new identifier.
    EXPECT_EQ(DeviceIdentity::loadOrCreateId(kGroup, operations), id);
}

TEST_F(DeviceIdentityTest, AnIdentifierStoredMeanwhileWinsOverTheNewOne) {
    const QString existing = QStringLiteral("stored-by-another-process");
    store(existing.toUtf8());
    // The first read misses the item (it appears after it), so the add collides.
    keychain.failNext(Operation::copyMatching, status::itemNotFound, 2);
    // The add is refused because an item is already there, so the call returns the stored
    // identifier and drops its own. That way two processes starting together agree on one.
    EXPECT_EQ(DeviceIdentity::loadOrCreateId(kGroup, operations), existing);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(DeviceIdentityTest, AKeychainThatRefusesEverythingStillGivesAnIdentityPerRun) {
    for (const auto operation :
         {Operation::copyMatching, Operation::add, Operation::update, Operation::remove}) {
        keychain.failNext(operation, status::notAvailable, -1);
    }
    // Nothing can be read or stored, so each call makes a new identifier. A caller that needs one
    // identity for the whole run has to keep the first result.
    const auto first = DeviceIdentity::current(kGroup, operations);
    const auto second = DeviceIdentity::current(kGroup, operations);
    EXPECT_TRUE(isHexId(first.id));
    EXPECT_NE(first.id, second.id);
    EXPECT_TRUE(keychain.items(Keychain::service(), DeviceIdentity::account()).isEmpty());
}

TEST_F(DeviceIdentityTest, TheNameIsTheModelFamilyAndTheIdentifiersFirstFourCharacters) {
    store(QByteArrayLiteral("3f9a00112233445566778899aabbccdd"));
    const auto identity = DeviceIdentity::current(kGroup, operations);
    EXPECT_EQ(identity.id, QStringLiteral("3f9a00112233445566778899aabbccdd"));
    EXPECT_EQ(identity.name, DeviceIdentity::modelName() + QStringLiteral(" \u00B7 3f9a"));
}

TEST(DeviceIdentityModelTest, TheModelFamilyComesFromTheModelsPrefix) {
    // "MacBookPro18,3" also begins with "MacBook" and "Mac", so longer prefixes must be tried
    // before shorter ones. A model without a known prefix is kept, with runs of white space
    // reduced to one space. Control characters do not count as a name, and if nothing else is left
    // the result is "Linux".
    const struct {
        const char* model;
        const char* family;
    } cases[] = {
        {"MacBookPro18,3", "MacBook Pro"},
        {"MacBookAir10,1", "MacBook Air"},
        {"MacBook10,1", "MacBook"},
        {"iMac21,1", "iMac"},
        {"Macmini9,1", "Mac mini"},
        {"MacPro7,1", "Mac Pro"},
        {"Mac14,2", "Mac"},
        {"ThinkPad X1 Carbon Gen 9", "ThinkPad X1 Carbon Gen 9"},
        {"  Latitude\t 7420\n", "Latitude 7420"},
        {"", "Linux"},
        {" \x01\x7f ", "Linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceIdentity::modelName(QString::fromUtf8(c.model)),
                  QString::fromUtf8(c.family))
            << c.model;
    }
    // A long model text is cut to 48 characters, which bounds the length of the device name.
    EXPECT_EQ(DeviceIdentity::modelName(QString(200, u'x')).size(), 48);
}

} // namespace
} // namespace tovani::kit
