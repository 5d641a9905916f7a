#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

#include "app-core/app_settings.h"
#include "kit/api/app_constants.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using tovani::app_core::AppSettings;
using tovani::platform::Defaults;
using tovani::testing::waitUntil;

namespace {

using Signal = void (AppSettings::*)();

// Counts the emissions of one signal.
class SignalCount {
public:
    SignalCount(AppSettings& settings, Signal signal) {
        QObject::connect(&settings, signal, &settings, [this] { ++count_; });
    }
    int operator()() const { return count_; }

private:
    int count_ = 0;
};

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.filePath(QStringLiteral("defaults.json")); }

    // Puts `object` in the defaults file, as an earlier run left it.
    void store(const QJsonObject& object) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(object).toJson());
    }

    std::unique_ptr<AppSettings> make(std::optional<QString> deviceRegion = std::nullopt,
                                      bool offersLocalSites = false) {
        return std::make_unique<AppSettings>(std::make_shared<Defaults>(path(), clock),
                                             std::move(deviceRegion), offersLocalSites);
    }

    // What the file holds for `key`, as a later run would see it.
    std::optional<QJsonValue> written(const QString& key) const {
        Defaults reread(path());
        return reread.contains(key) ? reread.value(key) : std::nullopt;
    }

    tovani::platform::VirtualClock clock;

private:
    QTemporaryDir dir_;
};

TEST_F(AppSettingsTest, FirstStartReadsRegisteredDefaultsAndWritesNothing) {
    const auto settings = make();

    EXPECT_TRUE(settings->splitLocalDirect());
    EXPECT_TRUE(settings->alwaysOn());
    EXPECT_FALSE(settings->connectOnLaunch());
    EXPECT_TRUE(settings->showInDock());
    EXPECT_FALSE(settings->onboarded());
    EXPECT_EQ(settings->blockedBytesLifetime(), 0);
    EXPECT_EQ(settings->nativeFailoverSequence(), 0);
    EXPECT_EQ(settings->country(), QString());
    EXPECT_EQ(settings->exitCountry(), QString());
    EXPECT_EQ(settings->splitDomains(), QStringList());
    EXPECT_TRUE(settings->defaults().boolean(QStringLiteral("blockTrackers")));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(AppSettingsTest, LoadsStoredValuesOverRegisteredDefaults) {
    store({
        {"splitLocalDirect", false},
        {"country", "fr"},
        {"splitDomains", QJsonArray{"example.com", "news.example.org"}},
        {"alwaysOn", false},
        {"connectOnLaunch", true},
        {"showInDock", false},
        {"onboarded", true},
        {"blockedBytesLifetime", QJsonValue(qint64(5'000'000'000))},
        {"nativeFailoverSequence", 17},
        {"exitCountry", "NL"},
    });
    const auto settings = make(QStringLiteral("DE"), true);

    EXPECT_FALSE(settings->splitLocalDirect());
    EXPECT_EQ(settings->country(), "fr");
    EXPECT_EQ(settings->splitDomains(), QStringList({"example.com", "news.example.org"}));
    EXPECT_FALSE(settings->alwaysOn());
    EXPECT_TRUE(settings->connectOnLaunch());
    EXPECT_FALSE(settings->showInDock());
    EXPECT_TRUE(settings->onboarded());
    EXPECT_EQ(settings->blockedBytesLifetime(), 5'000'000'000);
    EXPECT_EQ(settings->nativeFailoverSequence(), 17);
    EXPECT_EQ(settings->exitCountry(), "NL");
    EXPECT_EQ(settings->deviceRegion(), QStringLiteral("DE"));
    EXPECT_TRUE(settings->offersLocalSites());
}

TEST_F(AppSettingsTest, MistypedStoredValuesLoadAsAbsent) {
    store({
        {"country", 7},
        {"splitDomains", QJsonArray{"example.com", 3}},
        {"exitCountry", QJsonArray{"DE"}},
    });
    const auto settings = make();

    EXPECT_EQ(settings->country(), QString());
    EXPECT_EQ(settings->splitDomains(), QStringList());
    EXPECT_EQ(settings->exitCountry(), QString());
}

// Only a stored Boolean hides the taskbar entry; "NO", 0 and the like count
// as nothing stored, which shows it.
TEST_F(AppSettingsTest, ShowInDockOtherThanABooleanCountsAsAbsent) {
    struct Case {
        QJsonValue stored;
        bool shown;
    };
    const Case cases[] = {
        {false, false},
        {true, true},
        {0, true},
        {1, true},
        {"NO", true},
        {"false", true},
        {QJsonArray{false}, true},
        {QJsonObject{{"value", false}}, true},
    };
    for (const auto& c : cases) {
        store({{"showInDock", c.stored}});
        EXPECT_EQ(make()->showInDock(), c.shown)
            << QJsonDocument(QJsonArray{c.stored}).toJson().constData();
    }
}

TEST_F(AppSettingsTest, StoredExitCountryIsNormalisedAtLoadOnly) {
    struct Case {
        std::optional<QString> stored;
        QString loaded;
    };
    const std::vector<Case> cases = {
        {" de ", "DE"}, {"Fr", "FR"}, {"DEU", ""},        {"D1", ""},
        {"", ""},       {" ", ""},    {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)").toStdString());
        store(c.stored ? QJsonObject{{"exitCountry", *c.stored}} : QJsonObject{});
        EXPECT_EQ(make()->exitCountry(), c.loaded);
    }

    const auto settings = make();
    settings->setExitCountry(QStringLiteral(" nl"));
    EXPECT_EQ(settings->exitCountry(), " nl");
    EXPECT_EQ(written("exitCountry"), QJsonValue(" nl"));
}

TEST_F(AppSettingsTest, CountersLoadOnlyStoredNumbers) {
    struct Case {
        const char* name;
        QJsonValue stored;
        qint64 loaded;
    };
    const std::vector<Case> cases = {
        {"integer", QJsonValue(qint64(9'007'199'254'740'993)), 9'007'199'254'740'993},
        {"negative", -4, -4},
        {"fraction", 12.7, 12},
        {"text", "123", 0},
        {"Boolean", true, 0},
        {"list", QJsonArray{5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store({{"blockedBytesLifetime", c.stored}, {"nativeFailoverSequence", c.stored}});
        const auto settings = make();
        EXPECT_EQ(settings->blockedBytesLifetime(), c.loaded);
        EXPECT_EQ(settings->nativeFailoverSequence(), c.loaded);
    }
}

// Every read/write property through its Qt property: setting the loaded value
// writes the key without a notification; a new value writes and notifies once.
TEST_F(AppSettingsTest, EverySetWritesThroughAndNotifiesOnlyOnChange) {
    struct Case {
        const char* name;
        Signal changed;
        QVariant firstStartValue;
        QVariant newValue;
        QJsonValue firstStartJson;
        QJsonValue newJson;
        // The counter the poll raises: written after the defaults' delay.
        bool delayed = false;
    };
    const QStringList sites = {"example.com"};
    const std::vector<Case> cases = {
        {"splitLocalDirect", &AppSettings::splitLocalDirectChanged, true, false, true, false},
        {"country", &AppSettings::countryChanged, QString(), "FR", "", "FR"},
        {"splitDomains", &AppSettings::splitDomainsChanged, QStringList(), sites, QJsonArray(),
         QJsonArray{"example.com"}},
        {"alwaysOn", &AppSettings::alwaysOnChanged, true, false, true, false},
        {"connectOnLaunch", &AppSettings::connectOnLaunchChanged, false, true, false, true},
        {"showInDock", &AppSettings::showInDockChanged, true, false, true, false},
        {"onboarded", &AppSettings::onboardedChanged, false, true, false, true},
        {"blockedBytesLifetime", &AppSettings::blockedBytesLifetimeChanged,
         QVariant::fromValue<qint64>(0), QVariant::fromValue<qint64>(6'000'000'000), 0,
         QJsonValue(qint64(6'000'000'000)), true},
        {"nativeFailoverSequence", &AppSettings::nativeFailoverSequenceChanged,
         QVariant::fromValue<qint64>(0), QVariant::fromValue<qint64>(41), 0, 41},
        {"exitCountry", &AppSettings::exitCountryChanged, QString(), "DE", "", "DE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        const auto settings = make();
        const SignalCount changes(*settings, c.changed);
        // The file holds `before` until the write the set asked for, then `after`.
        const auto expectWritten = [&](const std::optional<QJsonValue>& before,
                                       const QJsonValue& after) {
            if (c.delayed) {
                EXPECT_EQ(written(c.name), before);
                clock.advance(Defaults::kWriteDelay);
            }
            EXPECT_TRUE(waitUntil([&] { return written(c.name) == after; }));
        };

        ASSERT_TRUE(settings->setProperty(c.name, c.firstStartValue));
        EXPECT_EQ(changes(), 0);
        expectWritten(std::nullopt, c.firstStartJson);

        ASSERT_TRUE(settings->setProperty(c.name, c.newValue));
        EXPECT_EQ(changes(), 1);
        EXPECT_EQ(settings->property(c.name), c.newValue);
        expectWritten(c.firstStartJson, c.newJson);

        ASSERT_TRUE(settings->setProperty(c.name, c.newValue));
        EXPECT_EQ(changes(), 1);

        EXPECT_EQ(make()->property(c.name), c.newValue);
    }
}

TEST_F(AppSettingsTest, ModifyingSplitDomainsWritesAndNotifiesOnceAtTheEnd) {
    store({{"splitDomains", QJsonArray{"a.example"}}});
    const auto settings = make();
    const SignalCount changes(*settings, &AppSettings::splitDomainsChanged);

    settings->modifySplitDomains([&](QStringList& domains) {
        domains.append(QStringLiteral("b.example"));
        domains.append(QStringLiteral("c.example"));
        domains.removeAll(QStringLiteral("a.example"));
        EXPECT_EQ(settings->splitDomains(), QStringList({"a.example"}));
    });
    EXPECT_EQ(changes(), 1);
    EXPECT_EQ(settings->splitDomains(), QStringList({"b.example", "c.example"}));
    EXPECT_EQ(written("splitDomains"), QJsonValue(QJsonArray{"b.example", "c.example"}));

    settings->modifySplitDomains([](QStringList&) {});
    EXPECT_EQ(changes(), 1);
}

TEST_F(AppSettingsTest, RoutingOptionsAndEffectiveCountry) {
    struct Case {
        const char* name;
        bool offersLocalSites;
        bool splitLocalDirect;
        QString country;
        std::optional<QString> deviceRegion;
        QString effectiveCountry;
        QString localCountry;
    };
    const std::vector<Case> cases = {
        {"not offered", false, true, "DE", "FR", "DE", ""},
        {"not offered, no country", false, true, "", "fr", "FR", ""},
        {"offered, device region", true, true, "", "fr", "FR", "FR"},
        {"offered, country wins", true, true, " de", "FR", "DE", "DE"},
        {"offered, sent through tunnel", true, false, "DE", "FR", "DE", ""},
        {"invalid country falls back", true, true, "DEU", "FR", "FR", "FR"},
        {"refused country falls back", true, true, "EU", "FR", "FR", "FR"},
        {"nothing usable", true, true, "1", std::nullopt, "", ""},
        {"refused device region", true, true, "", "ZZ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        const auto settings = make(c.deviceRegion, c.offersLocalSites);
        settings->setSplitLocalDirect(c.splitLocalDirect);
        settings->setCountry(c.country);
        settings->setSplitDomains({"example.com"});

        EXPECT_EQ(settings->effectiveCountry(), c.effectiveCountry);
        const auto options = settings->routingOptions();
        EXPECT_EQ(options.localCountry, c.localCountry);
        EXPECT_EQ(options.splitDomains, QStringList({"example.com"}));
        EXPECT_EQ(options.apiBases, tovani::kit::AppConstants::apiBases());
    }
}

TEST_F(AppSettingsTest, ResetAccountScopedValuesClearsOnlyThoseTwo) {
    store({
        {"nativeFailoverSequence", 42},
        {"exitCountry", "DE"},
        {"blockedBytesLifetime", 900},
        {"onboarded", true},
    });
    const auto settings = make();
    const SignalCount sequenceChanges(*settings, &AppSettings::nativeFailoverSequenceChanged);
    const SignalCount exitChanges(*settings, &AppSettings::exitCountryChanged);

    settings->resetAccountScopedValues();

    EXPECT_EQ(settings->nativeFailoverSequence(), 0);
    EXPECT_EQ(settings->exitCountry(), QString());
    EXPECT_EQ(sequenceChanges(), 1);
    EXPECT_EQ(exitChanges(), 1);
    EXPECT_EQ(written("nativeFailoverSequence"), QJsonValue(0));
    EXPECT_EQ(written("exitCountry"), QJsonValue(""));
    EXPECT_EQ(written("blockedBytesLifetime"), QJsonValue(900));
    EXPECT_EQ(written("onboarded"), QJsonValue(true));
}

TEST(AppSettingsLocaleRegion, GivesOnlyTwoLetterRegions) {
    struct Case {
        QLocale locale;
        std::optional<QString> region;
    };
    const std::vector<Case> cases = {
        {QLocale(QLocale::French, QLocale::France), "FR"},
        {QLocale(QLocale::Portuguese, QLocale::Brazil), "BR"},
        {QLocale(QLocale::Spanish, QLocale::LatinAmerica), std::nullopt},
        {QLocale::c(), std::nullopt},
    };
    const QLocale saved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        EXPECT_EQ(AppSettings::localeRegion(), c.region);
    }
    QLocale::setDefault(saved);
}

} // namespace
