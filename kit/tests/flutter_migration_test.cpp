/*
 * Runs FlutterMigration::migrate against a temporary defaults file and an in-memory keychain, then
 * compares the report and what was stored. Tests plant earlier data as "flutter." preferences or
 * as items of the earlier keychain service, call migrate(), and read the results from unprefixed
 * keys and from Keychain::service(). A successful run sets the completion key, and later runs then
 * do nothing, so a test that imports more than once must remove that key in between. Keychain
 * failures are injected to show that the key stays unset and the import is repeated.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "kit/account/device_identity.h"
#include "kit/account/migration/flutter_migration.h"
#include "kit/account/keychain.h"
#include "kit/account/session_store.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/memory_keychain.h"

namespace tovani::kit {
namespace {

using platform::MemoryKeychain;
using Operation = platform::MemoryKeychain::Operation;
using Report = FlutterMigration::Report;
namespace status = platform::keychain_status;

const QString kGroup = QStringLiteral("team.app.tovani");
const QString kEarlierService = QStringLiteral("flutter_secure_storage_service");
// The tests use this account under both the earlier and the current service, so only the service
// tells an item to import from an imported one.
const QString kSessionAccount = QStringLiteral("tovani.session.secrets.v1");
// Twenty characters, long enough to pass as an identifier; a fifteen-character one is refused
// below.
const QString kId = QStringLiteral("0123456789abcdef0123");

// Gives each test its own defaults and keychain. The member order matters: defaults takes its path
// from folder, and operations is built over keychain, so each must be declared after what it uses.
class FlutterMigrationTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    platform::Defaults defaults{folder.filePath(QStringLiteral("defaults.json"))};
    MemoryKeychain keychain;
    // Some tests assign a new MemoryKeychain to keychain and go on using these operations. That
    // works only as long as they refer to the member itself and not to a copy of it.
    KeychainOperations operations = KeychainOperations::over(keychain);

    Report migrate() { return FlutterMigration::migrate(defaults, kGroup, operations); }

    // Plants the item without an access group, unlike the current service's items, which the tests
    // put under kGroup.
    void putEarlier(const QString& account, const QByteArray& data) {
        keychain.put(kEarlierService, account, std::nullopt, data);
    }
    // Looks at the first match only, so a duplicate item would go unnoticed here.
    std::optional<QByteArray> current(const QString& account) {
        const auto items = keychain.items(Keychain::service(), account);
        return items.isEmpty() ? std::nullopt : std::optional(items.first().data);
    }
    // Empty both when no item is stored and when its data cannot be read as a Session, so check it
    // before dereferencing.
    std::optional<Session> currentSession() {
        const auto data = current(kSessionAccount);
        return data ? Session::fromJson(*data) : std::nullopt;
    }
    // Needed by every test that expects a session: without this flag a token alone imports
    // nothing.
    void signedIn() { defaults.set(QStringLiteral("flutter.loggedIn"), true); }
};

TEST_F(FlutterMigrationTest, ACompletedImportReadsAndWritesNothing) {
    defaults.set(QString(FlutterMigration::completionKey), true);
    defaults.set(QStringLiteral("flutter.onboarded"), true);
    defaults.set(QStringLiteral("flutter.deviceId"), kId);
    // The first, second and fourth fields are deviceId, session and complete. The last one is
    // expected to be true only when a run finds the import already done.
    EXPECT_EQ(migrate(), (Report{false, false, false, true, true}));
    EXPECT_FALSE(defaults.contains(QStringLiteral("onboarded")));
    // The completion key has to be checked before the keychain is touched at all; even a read
    // would fail this.
    for (const auto operation :
         {Operation::copyMatching, Operation::add, Operation::update, Operation::remove}) {
        EXPECT_EQ(keychain.callCount(operation), 0);
    }
}

TEST_F(FlutterMigrationTest, TheDeviceIdentifierPrefersAValidPreference) {
    putEarlier(QStringLiteral("deviceId"), "secure-item-id-0000000");
    // The preference wins if it is acceptable once trimmed: "pref-id-123456789" has 17 characters
    // and passes, while "fifteen-chars-x" has 15 and does not. Inner spaces and non-ASCII letters
    // also rule it out, and the earlier keychain item is used instead.
    const struct {
        const char* preference;
        const char* imported;
    } cases[] = {
        {"pref-id-123456789", "pref-id-123456789"},
        {"  \tpref-id-123456789\r\n", "pref-id-123456789"},
        {"fifteen-chars-x", "secure-item-id-0000000"},
        {"has a space 123456789", "secure-item-id-0000000"},
        {"non-ascii-\xc3\xa9-123456789", "secure-item-id-0000000"},
        {"", "secure-item-id-0000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        // A different identifier is already in place for each row, so the test also shows that the
        // import replaces it.
        keychain.put(Keychain::service(), DeviceIdentity::account(), kGroup,
                     "older-identifier-0000");
        defaults.set(QStringLiteral("flutter.deviceId"), QString::fromUtf8(c.preference));
        const Report report = migrate();
        EXPECT_TRUE(report.deviceId);
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(current(DeviceIdentity::account()), QByteArray(c.imported));
        // The completed run has set this key; if it stayed, the next row's migrate() would return
        // without importing.
        defaults.remove(QString(FlutterMigration::completionKey));
    }
}

TEST_F(FlutterMigrationTest, AnIdentifierAlreadyInPlaceIsNotWrittenAgain) {
    defaults.set(QStringLiteral("flutter.deviceId"), kId);
    keychain.put(Keychain::service(), DeviceIdentity::account(), kGroup, kId.toUtf8());
    // The flag is true although nothing is written: it tells that the wanted identifier is in
    // place, not that it was stored by this run. The item planted with put() does not count as an
    // add, or the sum below could not be 0.
    EXPECT_TRUE(migrate().deviceId);
    EXPECT_EQ(keychain.callCount(Operation::update) + keychain.callCount(Operation::add), 0);
}

TEST_F(FlutterMigrationTest, WithoutAValidIdentifierNothingIsWrittenAndTheImportCompletes) {
    // Long enough, but not valid UTF-8. Unusable data is not a failure: the run still completes
    // and will not be repeated, in contrast to a keychain call that fails.
    putEarlier(QStringLiteral("deviceId"), "\xff\xfe-not-utf8-but-long-enough");
    EXPECT_EQ(migrate(), (Report{false, false, false, true, false}));
    EXPECT_EQ(current(DeviceIdentity::account()), std::nullopt);
    EXPECT_TRUE(defaults.boolean(QString(FlutterMigration::completionKey)));
}

TEST_F(FlutterMigrationTest, TheSecureSessionItemBecomesTheSession) {
    signedIn();
    defaults.set(QStringLiteral("flutter.accountId"), QStringLiteral("acct-7"));
    defaults.set(QStringLiteral("flutter.userEmail"), QStringLiteral("u@example.com"));
    defaults.set(QStringLiteral("flutter.subToken"), QStringLiteral("preference-token"));
    putEarlier(kSessionAccount, R"({"version":1,"token":"tok","config":"a",
        "candidates":["a","",5,"b","a"],"last_good_received_at":100,
        "last_good_max_wall_clock_seen":50,"device_blocked":true,"device_limit":3})");
    const Report report = migrate();
    EXPECT_TRUE(report.session);
    EXPECT_TRUE(report.complete);

    // The token comes from the keychain item, not from the preference, while the account and
    // e-mail come from the preferences. No sign-in method was set, so "email" is the expected
    // default.
    Session expected(QStringLiteral("tok"), QStringLiteral("acct-7"), QStringLiteral("email"));
    expected.email = QStringLiteral("u@example.com");
    expected.configLink = QStringLiteral("a");
    // The empty text, the number 5 and the second "a" are dropped from ["a","",5,"b","a"], and the
    // order of the rest is kept.
    expected.configCandidates = {"a", "b"};
    expected.lastGoodReceivedAt = 100;
    // The item says 50, but the latest time seen cannot lie before the receipt at 100, so it is
    // raised to 100.
    expected.lastGoodMaxWallClockSeen = 100;
    expected.deviceBlocked = true;
    expected.deviceLimit = 3;
    EXPECT_EQ(currentSession(), expected);
}

TEST_F(FlutterMigrationTest, TheSessionItemsRulesForLinksTimesAndLimits) {
    // Both times fall to 0 when there is no primary link or the receipt is negative, even with 500
    // as the time seen. A missing limit or a limit of 0 becomes 1, 7.9 is cut to 7, and 1e300 is
    // held at the largest qint64. The version may be written as 1.0.
    const struct {
        const char* name;
        QByteArray item;
        std::optional<QString> configLink;
        double receivedAt;
        double maxSeen;
        qint64 deviceLimit;
    } cases[] = {
        {"no primary link",
         R"({"version":1,"token":"t","candidates":["b"],"last_good_received_at":100,"last_good_max_wall_clock_seen":500})",
         std::nullopt, 0, 0, 1},
        {"negative receipt",
         R"({"version":1.0,"token":"t","config":"a","last_good_received_at":-1,"last_good_max_wall_clock_seen":500,"device_limit":0})",
         QStringLiteral("a"), 0, 0, 1},
        {"later time seen",
         R"({"version":1,"token":"t","config":"a","last_good_received_at":100,"last_good_max_wall_clock_seen":500,"device_limit":7.9})",
         QStringLiteral("a"), 100, 500, 7},
        {"time seen not a number",
         R"({"version":1,"token":"t","config":"a","last_good_received_at":100,"last_good_max_wall_clock_seen":"x","device_limit":1e300})",
         QStringLiteral("a"), 100, 100, std::numeric_limits<qint64>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh keychain removes the session imported by the previous row, which would otherwise
        // keep this row's item from being imported.
        keychain = MemoryKeychain();
        signedIn();
        putEarlier(kSessionAccount, c.item);
        EXPECT_TRUE(migrate().session);
        const auto session = currentSession();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->configLink, c.configLink);
        EXPECT_EQ(session->lastGoodReceivedAt, c.receivedAt);
        EXPECT_EQ(session->lastGoodMaxWallClockSeen, c.maxSeen);
        EXPECT_EQ(session->deviceLimit, c.deviceLimit);
        defaults.remove(QString(FlutterMigration::completionKey));
    }
}

TEST_F(FlutterMigrationTest, AnUnusableSessionItemGivesNoSessionButCompletes) {
    // In turn: another version, an empty token, a version given as text, an array instead of an
    // object, and broken JSON.
    for (const QByteArray& item :
         {QByteArray(R"({"version":2,"token":"t"})"), QByteArray(R"({"version":1,"token":""})"),
          QByteArray(R"({"version":"1","token":"t"})"), QByteArray("[1]"), QByteArray("{")}) {
        SCOPED_TRACE(item.toStdString());
        keychain = MemoryKeychain();
        signedIn();
        // A usable token waits in the preferences to show that it is not a fallback for a bad
        // keychain item. The preferences serve only when there is no such item, as in the next
        // test.
        defaults.set(QStringLiteral("flutter.subToken"), QStringLiteral("preference-token"));
        putEarlier(kSessionAccount, item);
        const Report report = migrate();
        EXPECT_FALSE(report.session);
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(current(kSessionAccount), std::nullopt);
        defaults.remove(QString(FlutterMigration::completionKey));
    }
}

TEST_F(FlutterMigrationTest, WithoutASecureItemTheSessionComesFromThePreferences) {
    signedIn();
    defaults.set(QStringLiteral("flutter.subToken"), QStringLiteral("pref-token"));
    defaults.set(QStringLiteral("flutter.authMethod"), QStringLiteral("google"));
    defaults.set(QStringLiteral("flutter.configLink"), QStringLiteral("a"));
    defaults.set(QStringLiteral("flutter.configCandidates"), QStringList{"a", "", "b", "a"});
    EXPECT_TRUE(migrate().session);

    // No account was stored, so the identifier is empty. The candidates are cleaned as they are
    // for the keychain item: empty and repeated links go.
    Session expected(QStringLiteral("pref-token"), QString(), QStringLiteral("google"));
    expected.configLink = QStringLiteral("a");
    expected.configCandidates = {"a", "b"};
    EXPECT_EQ(currentSession(), expected);
}

TEST_F(FlutterMigrationTest, NoSessionIsImportedWhenSignedOutPendingClearOrAlreadyPresent) {
    defaults.set(QStringLiteral("flutter.subToken"), QStringLiteral("pref-token"));
    // Clears the keychain and the completion key but keeps the other preferences, so the token
    // and, once set, the signed-in flag carry over to the later steps.
    const auto reset = [this] {
        keychain = MemoryKeychain();
        defaults.remove(QString(FlutterMigration::completionKey));
    };
    // The signed-in flag has not been set yet, so the token is ignored.
    EXPECT_FALSE(migrate().session);

    reset();
    signedIn();
    defaults.set(QStringLiteral("flutter.sessionSecretClearPending"), true);
    EXPECT_FALSE(migrate().session);
    // Lifts the pending clear, so that in the last step the existing session is the only thing
    // left to prevent an import.
    defaults.set(QStringLiteral("flutter.sessionSecretClearPending"), false);

    reset();
    const QByteArray existing =
        *Session(QStringLiteral("mine"), QString(), QStringLiteral("email")).toJson();
    keychain.put(Keychain::service(), kSessionAccount, kGroup, existing);
    const Report report = migrate();
    EXPECT_FALSE(report.session);
    EXPECT_TRUE(report.complete);
    // The stored bytes must stay exactly as they were, and the run still counts as complete.
    EXPECT_EQ(current(kSessionAccount), existing);
}

TEST_F(FlutterMigrationTest, AnIncompleteImportIsRepeatedUntilItSucceeds) {
    signedIn();
    defaults.set(QStringLiteral("flutter.deviceId"), kId);
    putEarlier(kSessionAccount, R"({"version":1,"token":"tok"})");
    // The earlier false is expected to replace the stored true, although nativeFailoverSequence
    // keeps its stored value in a later test. It is also applied in the first run, before the
    // import as a whole succeeds.
    defaults.set(QStringLiteral("flutter.splitLocalDirect"), false);
    defaults.set(QStringLiteral("splitLocalDirect"), true);

    // The earlier session item cannot be read: the second read of the run.
    auto failingSecondRead = operations;
    int reads = 0;
    // Fails only the read of the earlier session item and passes other reads on to the real
    // operations, so the device identifier is still imported. The counter shows that the read is
    // not retried within one run.
    failingSecondRead.copyMatching = [&](const platform::KeychainQuery& query,
                                         platform::KeychainItem* item) {
        if (query.service == kEarlierService && query.account == kSessionAccount) {
            ++reads;
            return status::ioError;
        }
        return operations.copyMatching(query, item);
    };
    EXPECT_EQ(FlutterMigration::migrate(defaults, kGroup, failingSecondRead),
              (Report{true, false, false, false, false}));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(defaults.contains(QString(FlutterMigration::completionKey)));
    EXPECT_EQ(defaults.value(QStringLiteral("splitLocalDirect")), QJsonValue(false));

    // The identifier is in place since the first run and needs no write, so the failing add hits
    // the session. A failed write leaves the import open just as a failed read does.
    keychain.failNext(Operation::add, status::notAvailable);
    EXPECT_EQ(migrate(), (Report{true, false, false, false, false}));
    EXPECT_FALSE(defaults.contains(QString(FlutterMigration::completionKey)));

    // The injected failure applied to one call only, so this run stores the session and completes;
    // the next one finds nothing left to do.
    EXPECT_EQ(migrate(), (Report{true, true, false, true, false}));
    EXPECT_TRUE(defaults.boolean(QString(FlutterMigration::completionKey)));
    EXPECT_EQ(migrate(), (Report{false, false, false, true, true}));
}

TEST_F(FlutterMigrationTest, AFailedDeviceItemReadStillUsesThePreference) {
    defaults.set(QStringLiteral("flutter.deviceId"), kId);
    // The run's first keychain read fails, which is the one for the device item.
    keychain.failNext(Operation::copyMatching, status::notAvailable);
    const Report report = migrate();
    EXPECT_TRUE(report.deviceId);
    // The identifier was stored from the preference, yet the failed read keeps the import
    // incomplete, so a later run will try again.
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(current(DeviceIdentity::account()), kId.toUtf8());
}

TEST_F(FlutterMigrationTest, StreakCountersAreImportedOnce) {
    defaults.set(QStringLiteral("flutter.petStreakDays"), 4);
    defaults.set(QStringLiteral("flutter.petStreakLastDay"), 20260310);
    defaults.set(QStringLiteral("flutter.petStreakTodayKey"), QStringLiteral("20260310"));
    defaults.set(QStringLiteral("flutter.petStreakTodaySec"), 120.0);
    EXPECT_TRUE(migrate().streak);
    EXPECT_EQ(defaults.value(QStringLiteral("streak.days")), QJsonValue(4));
    EXPECT_EQ(defaults.value(QStringLiteral("streak.lastDay")), QJsonValue(20260310));
    // The earlier key holds text, not a number, and is left out without stopping the other
    // counters. The seconds were set as 120.0, which is a whole number and is accepted.
    EXPECT_FALSE(defaults.contains(QStringLiteral("streak.todayKey")));
    EXPECT_EQ(defaults.value(QStringLiteral("streak.todaySeconds")), QJsonValue(120));

    // Even a forced second run keeps the stored 4 over the newer 9, so progress made since the
    // import is not overwritten.
    defaults.remove(QString(FlutterMigration::completionKey));
    defaults.set(QStringLiteral("flutter.petStreakDays"), 9);
    EXPECT_FALSE(migrate().streak);
    EXPECT_EQ(defaults.value(QStringLiteral("streak.days")), QJsonValue(4));
}

TEST_F(FlutterMigrationTest, StreakCountersThatAreNotIntegersAreNotImported) {
    // Stricter than readInteger, which takes 2.9 as 2 and true as 1: here a fraction, a numeric
    // text and a boolean are all refused.
    for (const QJsonValue& days :
         {QJsonValue(4.5), QJsonValue(QStringLiteral("4")), QJsonValue(true)}) {
        defaults.set(QStringLiteral("flutter.petStreakDays"), days);
        EXPECT_FALSE(migrate().streak);
        EXPECT_FALSE(defaults.contains(QStringLiteral("streak.days")));
        defaults.remove(QString(FlutterMigration::completionKey));
    }
}

TEST_F(FlutterMigrationTest, SettingsAreCopiedOnlyWhereThisEditionHasNone) {
    defaults.set(QStringLiteral("flutter.onboarded"), true);
    defaults.set(QStringLiteral("flutter.splitDomains"), QStringList{"a.example", "b.example"});
    defaults.set(QStringLiteral("flutter.nativeFailoverSequence"), 7);
    defaults.set(QStringLiteral("nativeFailoverSequence"), 2);
    // Text that reads "false" is not a boolean, so no value is stored for this key.
    defaults.set(QStringLiteral("flutter.splitLocalDirect"), QStringLiteral("false"));
    // Countries are normalized on the way in: " de\n" is stored as "DE". The other country already
    // has a value, and "US" stays.
    defaults.set(QStringLiteral("flutter.country"), QStringLiteral(" de\n"));
    defaults.set(QStringLiteral("flutter.exitCountry"), QStringLiteral("nl"));
    defaults.set(QStringLiteral("exitCountry"), QStringLiteral("US"));
    migrate();
    EXPECT_EQ(defaults.value(QStringLiteral("onboarded")), QJsonValue(true));
    EXPECT_EQ(defaults.stringList(QStringLiteral("splitDomains")),
              (QStringList{"a.example", "b.example"}));
    EXPECT_EQ(defaults.value(QStringLiteral("nativeFailoverSequence")), QJsonValue(2));
    EXPECT_FALSE(defaults.contains(QStringLiteral("splitLocalDirect")));
    EXPECT_EQ(defaults.string(QStringLiteral("country")), QStringLiteral("DE"));
    EXPECT_EQ(defaults.string(QStringLiteral("exitCountry")), QStringLiteral("US"));
}

TEST_F(FlutterMigrationTest, AnInvalidCountryStoresNothingAndAStoredOneIsKept) {
    // Three letters in one code and a digit in the other: neither is stored, not even as an empty
    // text.
    defaults.set(QStringLiteral("flutter.country"), QStringLiteral("DEU"));
    defaults.set(QStringLiteral("flutter.exitCountry"), QStringLiteral("D1"));
    migrate();
    EXPECT_FALSE(defaults.contains(QStringLiteral("country")));
    EXPECT_FALSE(defaults.contains(QStringLiteral("exitCountry")));

    defaults.remove(QString(FlutterMigration::completionKey));
    // This code is valid, so only the stored "AT" can keep it out.
    defaults.set(QStringLiteral("flutter.country"), QStringLiteral("fr"));
    defaults.set(QStringLiteral("country"), QStringLiteral("AT"));
    migrate();
    EXPECT_EQ(defaults.string(QStringLiteral("country")), QStringLiteral("AT"));
}

} // namespace
} // namespace tovani::kit
