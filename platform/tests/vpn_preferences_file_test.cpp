/*
 * Checks how VpnPreferencesFile keeps a list of VpnConfiguration values as JSON in a folder and
 * reads them back. save and remove return an error or nothing, so a false result means success.
 * Tests that need a special or damaged file write it directly at filePath() and then go through
 * the class again. The last test looks at VpnConfiguration::fromJson alone and at what it does
 * with wrong fields.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "platform/netext/linux/vpn_preferences_file.h"

using tovani::platform::NetextError;
using tovani::platform::OnDemandRule;
using tovani::platform::TunnelProviderProtocol;
using tovani::platform::VpnConfiguration;
using tovani::platform::VpnPreferencesFile;

namespace {

// Fills the protocol, the flags and the rules, so that comparing whole configurations covers them.
// Tests clear single parts to cover their absence.
VpnConfiguration sample(const QString& identifier) {
    VpnConfiguration configuration;
    configuration.identifier = identifier;
    configuration.protocolConfiguration = TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"),
        QVariantMap{{QStringLiteral("stateReference"), QStringLiteral("shared-keychain:v1")},
                    {QStringLiteral("stateVersion"), 1}},
        true};
    configuration.localizedDescription = QStringLiteral("Tovani");
    configuration.enabled = true;
    configuration.onDemandEnabled = true;
    configuration.onDemandRules = {OnDemandRule::connectOnAnyInterface()};
    return configuration;
}

const QString kFirst = QStringLiteral("8a1f4c1e-1111-4c3a-9a51-000000000001");
const QString kSecond = QStringLiteral("8a1f4c1e-2222-4c3a-9a51-000000000002");

QList<VpnConfiguration> readAll(const VpnPreferencesFile& file) {
    auto read = file.readAll();
    EXPECT_TRUE(std::holds_alternative<QList<VpnConfiguration>>(read));
    // std::get throws if the variant holds an error, so after the failed expectation above the
    // test ends here instead of going on with a made-up list.
    return std::get<QList<VpnConfiguration>>(read);
}

class VpnPreferencesFileTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    // Has to stay declared after `folder`: members are initialized in that order, and this one
    // needs the folder's path.
    VpnPreferencesFile file{folder.path()};
};

} // namespace

TEST_F(VpnPreferencesFileTest, SavedConfigurationsReadBackEqualInTheirOrder) {
    // Nothing has been saved yet, and a file that does not exist reads as an empty list and not as
    // an error.
    EXPECT_TRUE(readAll(file).isEmpty());
    auto first = sample(kFirst);
    auto second = sample(kSecond);
    // The second configuration has neither protocol nor rules, which shows that absent parts come
    // back absent.
    second.protocolConfiguration.reset();
    second.onDemandRules.clear();
    ASSERT_FALSE(file.save(first));
    ASSERT_FALSE(file.save(second));
    // Saving the same identifier again replaces the entry at its place: after first, second, first
    // the expected list is still first, second, with the changed values in the first.
    first.onDemandEnabled = false;
    first.onDemandRules.clear();
    ASSERT_FALSE(file.save(first));

    // A new object on the same folder has to take the list from disk, not from anything `file`
    // might remember.
    const auto stored = VpnPreferencesFile(folder.path()).readAll();
    const QList<VpnConfiguration> expected{first, second};
    EXPECT_EQ(std::get<QList<VpnConfiguration>>(stored), expected);
    // The integer of the provider configuration stays a whole number.
    EXPECT_EQ(
        std::get<QList<VpnConfiguration>>(stored)
            .first()
            .protocolConfiguration->providerConfiguration.value(QStringLiteral("stateVersion"))
            .toDouble(),
        1.0);
    // Masks the two read bits of group and others; no bit may be left, as the file is meant for
    // its owner alone.
    EXPECT_EQ(QFile(file.filePath()).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
}

TEST_F(VpnPreferencesFileTest, RemoveTakesOnlyItsEntryAndKnowsMissingOnes) {
    ASSERT_FALSE(file.save(sample(kFirst)));
    ASSERT_FALSE(file.save(sample(kSecond)));
    EXPECT_FALSE(file.remove(kFirst));
    // Removing the same identifier twice is an error the second time, and its code tells the
    // caller that its view of the list is out of date.
    const auto stale = file.remove(kFirst);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code, NetextError::Code::configurationStale);
    const auto left = readAll(file);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().identifier, kSecond);
}

TEST_F(VpnPreferencesFileTest, EntriesItCannotReadSurviveARewrite) {
    // The first entry has an identifier that is not accepted and a key unknown to the class; the
    // second one is valid.
    const QJsonArray entries{QJsonObject{{QStringLiteral("identifier"), QStringLiteral("../x")},
                                         {QStringLiteral("future"), true}},
                             sample(kFirst).toJson()};
    QFile raw(file.filePath());
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write(QJsonDocument(QJsonObject{{QStringLiteral("configurations"), entries}}).toJson());
    raw.close();

    const auto read = readAll(file);
    // Reading leaves the first entry out without failing, so one of the two comes back.
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read.first().identifier, kFirst);
    ASSERT_FALSE(file.save(sample(kSecond)));

    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const auto kept = QJsonDocument::fromJson(raw.readAll())
                          .object()
                          .value(QStringLiteral("configurations"))
                          .toArray();
    // Two entries from the start and the saved one make three. The unreadable one keeps its place
    // and its unknown key, so saving does not drop what reading skipped.
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept.at(0).toObject().value(QStringLiteral("future")), QJsonValue(true));
}

TEST_F(VpnPreferencesFileTest, DamagedFileIsSetAsideAndReadsEmpty) {
    QFile raw(file.filePath());
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write("{ not json");
    raw.close();

    // This read is what sets the damaged file aside, so it has to come before the check of the
    // .corrupt file.
    EXPECT_TRUE(readAll(file).isEmpty());
    QFile aside(file.filePath() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{ not json"));
    // After that, saving starts a new list, which holds this one entry.
    EXPECT_FALSE(file.save(sample(kFirst)));
    EXPECT_EQ(readAll(file).size(), 1);
}

TEST(VpnConfiguration, MistypedFieldsTakeDefaultsAndUnknownRulesAreSkipped) {
    // The text "yes" is not converted, so `enabled` falls back to false. Of the three rules one
    // stays: 2 stands for wifi, while the action `disconnect` and the interface type 9 are not
    // known and their rules are skipped.
    const auto json = QJsonObject{
        {QStringLiteral("identifier"), kFirst},
        {QStringLiteral("enabled"), QStringLiteral("yes")},
        {QStringLiteral("onDemandRules"),
         QJsonArray{QJsonObject{{QStringLiteral("action"), QStringLiteral("connect")},
                                {QStringLiteral("interfaceTypeMatch"), 2}},
                    QJsonObject{{QStringLiteral("action"), QStringLiteral("disconnect")}},
                    QJsonObject{{QStringLiteral("action"), QStringLiteral("connect")},
                                {QStringLiteral("interfaceTypeMatch"), 9}}}}};
    const auto configuration = VpnConfiguration::fromJson(json);
    ASSERT_TRUE(configuration);
    EXPECT_FALSE(configuration->enabled);
    EXPECT_FALSE(configuration->protocolConfiguration);
    ASSERT_EQ(configuration->onDemandRules.size(), 1);
    EXPECT_EQ(configuration->onDemandRules.first().interfaceTypeMatch,
              OnDemandRule::InterfaceTypeMatch::wifi);
    // A wrong identifier is not replaced by a default: one with a slash gives no configuration at
    // all.
    EXPECT_FALSE(
        VpnConfiguration::fromJson({{QStringLiteral("identifier"), QStringLiteral("a/b")}}));
}
