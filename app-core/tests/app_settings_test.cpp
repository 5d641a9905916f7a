/*
 * Runs AppSettings against a real JSON file in a temporary directory and checks what it loads,
 * what it writes back and when it signals a change. A test puts values in the file with store(),
 * or leaves it missing, and then builds the settings with make(); the order matters because stored
 * values are taken in during construction. Saved state is read back through written(), which opens
 * its own Defaults, so a value still held in memory cannot pass for a saved one. Calling make()
 * again on the same path stands for a later run of the app. The fixture's virtual clock decides
 * when a delayed write falls due, and the process-wide log handler and default locale are put back
 * after use.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app-core/app_settings.h"
#include "kit/account/keychain_operations.h"
#include "kit/account/migration/flutter_migration.h"
#include "kit/api/app_constants.h"
#include "kit/route/xray_config_builder.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/memory_keychain.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"
#include "tunnel-shared/xray_runtime_config.h"

using tovani::app_core::AppSettings;
using tovani::platform::Defaults;
using tovani::testing::LogCapture;
using tovani::testing::waitUntil;

namespace {

using Signal = void (AppSettings::*)();

// Counts the emissions of one signal.
class SignalCount {
public:
    // Connects with the settings object as context, so the connection lasts as long as the
    // settings do. The lambda holds `this`: the counter must stay where it was built, and the
    // signal must not fire once the counter is gone. Emissions before construction are not
    // counted, which lets a test set things up first.
    SignalCount(AppSettings& settings, Signal signal) {
        QObject::connect(&settings, signal, &settings, [this] { ++count_; });
    }
    int operator()() const { return count_; }

private:
    int count_ = 0;
};

// What the settings category logged while `run` ran.
QStringList settingsLogDuring(const std::function<void()>& run) {
    // Lines captured by an earlier call would otherwise be counted again, as the capture is shared
    // and some tests call this in a loop.
    LogCapture::clear();
    // The message handler belongs to the whole process, so the previous one is kept and put back
    // as soon as `run` returns.
    const QtMessageHandler previous = qInstallMessageHandler(LogCapture::handler);
    run();
    qInstallMessageHandler(previous);
    // Keeps lines that start with the category name, so messages from Qt or other categories do
    // not disturb the counts.
    return LogCapture::lines().filter(QRegularExpression(QStringLiteral("^settings: ")));
}

class AppSettingsTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running without a usable directory.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Names a file that does not exist until store() or a settings write creates it, so a test
    // that skips store() begins as a first start.
    QString path() const { return dir_.filePath(QStringLiteral("defaults.json")); }

    // Puts `object` in the defaults file, as an earlier run left it.
    void store(const QJsonObject& object) {
        // Truncating means each call replaces the whole file: keys from an earlier case in a loop
        // do not linger. The file is flushed and closed when `file` goes out of scope, before the
        // settings are built.
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(object).toJson());
    }

    // Builds a new Defaults over the same path on each call, so nothing is carried over in memory
    // from settings built earlier. The two arguments stand in for the device's region and for
    // whether local sites are offered, which keeps the tests independent of the machine's locale.
    std::unique_ptr<AppSettings> make(std::optional<QString> deviceRegion = std::nullopt,
                                      bool offersLocalSites = false) {
        return std::make_unique<AppSettings>(std::make_shared<Defaults>(path(), clock),
                                             std::move(deviceRegion), offersLocalSites);
    }

    // What the file holds for `key`, as a later run would see it.
    std::optional<QJsonValue> written(const QString& key) const {
        // Returns nothing for a key missing from the file, which keeps "never written" distinct
        // from a stored empty text, zero or false. A write still waiting for its delay does not
        // show up here.
        Defaults reread(path());
        return reread.contains(key) ? reread.value(key) : std::nullopt;
    }

    // Shared by the Defaults that make() builds; time stands still until a test advances it, so a
    // delayed write cannot slip in between two checks.
    tovani::platform::VirtualClock clock;

private:
    // Created anew for each test and removed with its contents afterwards, so tests do not see
    // each other's files.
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
    // Read through the underlying defaults by key, not through a settings accessor.
    EXPECT_TRUE(settings->defaults().boolean(QStringLiteral("blockTrackers")));
    // The missing file shows that the registered defaults are served from memory and that loading
    // them stores nothing.
    EXPECT_FALSE(QFile::exists(path()));
}

// Each stored value differs from its registered default, so a key that was ignored would show. The
// byte count of 5'000'000'000 also exceeds 32 bits and would be cut short by a narrower integer.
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
    // The country keeps its stored lower case at load, unlike the exit country; it is brought to
    // upper case when the effective country is worked out.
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

// One wrong element spoils a whole list: the number 3 beside "example.com" makes the site list
// load empty, not as the one good entry. That differs from a text that is no valid site, which is
// dropped alone. The three bad values together give a single settings log line.
TEST_F(AppSettingsTest, MistypedStoredValuesLoadAsAbsent) {
    store({
        {"country", 7},
        {"splitDomains", QJsonArray{"example.com", 3}},
        {"exitCountry", QJsonArray{"DE"}},
    });
    std::unique_ptr<AppSettings> settings;
    const QStringList logged = settingsLogDuring([&] { settings = make(); });

    EXPECT_EQ(settings->country(), QString());
    EXPECT_EQ(settings->splitDomains(), QStringList());
    EXPECT_EQ(settings->exitCountry(), QString());
    EXPECT_EQ(logged.size(), 1) << logged.join(u'\n').toStdString();
}

// Whatever site list the app finds, hand-edited in its settings file or imported as it is from
// the earlier edition's, loads in the form the configuration builder copies and the tunnel
// provider runs; a site left out is logged by its place, never by its text.
TEST_F(AppSettingsTest, StoredSplitSitesLoadInTheFormTheTunnelRuns) {
    struct Case {
        const char* name;
        QStringList stored;
        QStringList loaded;
    };
    // `stored` is what the file holds and `loaded` what must come out, in order. In "typed forms"
    // the scheme, port, path, query and fragment are cut from the first entry and the leading "*."
    // from the second. In "duplicates" the first three entries all become "a.example", so five
    // entries shrink to two. The name with a non-ASCII letter is refused, while its "xn--" form is
    // kept as it stands.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"upper case", {"Mixed.Case.COM"}, {"mixed.case.com"}},
        {"trailing space", {"example.com "}, {"example.com"}},
        {"white space around", {"\t example.net\r\n"}, {"example.net"}},
        {"international name",
         {QString::fromUtf8("b\xc3\xbc"
                            "cher.example")},
         {}},
        {"international name, ASCII form", {"xn--bcher-kva.example"}, {"xn--bcher-kva.example"}},
        {"trailing dot", {"example.org."}, {"example.org"}},
        {"typed forms",
         {"https://Shop.Example.com:8443/a?b#c", "*.cdn.example"},
         {"shop.example.com", "cdn.example"}},
        {"duplicates",
         {"a.example", "A.Example", "a.example.", "b.example", "a.example"},
         {"a.example", "b.example"}},
        {"not domains",
         {"", " ", "intranet", "...", "my host.example", "2001:db8::1", "user@example.org",
          "first.example\nsecond.example", QString::fromUtf8("line\xe2\x80\xa8sep.example")},
         {}},
        {"kept among refused",
         {"bad_site.example", "ok.example", "\"quoted.example\"", "192.0.2.7"},
         {"ok.example", "192.0.2.7"}},
    };
    const QString link =
        QStringLiteral("vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net:443?type=tcp"
                       "&security=reality&sni=www.example.com&pbk=Zm9vYmFy&sid=ab12");
    for (const Case& c : cases) {
        for (const bool earlierEdition : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (earlierEdition ? ", imported" : ", stored"));
            const QJsonArray list = QJsonArray::fromStringList(c.stored);
            // The earlier edition's list sits under a prefixed key. The migration moves it within
            // the same file, and its Defaults goes out of scope before the settings open that
            // file, so both routes must reach the same result.
            if (earlierEdition) {
                store({{"flutter.splitDomains", list}});
                Defaults defaults(path());
                tovani::platform::MemoryKeychain keychain;
                tovani::kit::FlutterMigration::migrate(
                    defaults, std::nullopt, tovani::kit::KeychainOperations::over(keychain));
            } else {
                store({{"splitDomains", list}});
            }
            // With and without the local country's domain ahead of the sites.
            for (const bool offersLocalSites : {false, true}) {
                std::unique_ptr<AppSettings> settings;
                const QStringList logged = settingsLogDuring(
                    [&] { settings = make(QStringLiteral("DE"), offersLocalSites); });

                EXPECT_EQ(settings->splitDomains(), c.loaded);
                // Each entry that does not survive logs one line, repeats included: "duplicates"
                // stores five, loads two and so expects three lines. The second pass over
                // `offersLocalSites` expects the same number, which holds because loading leaves
                // the stored list untouched.
                EXPECT_EQ(logged.size(), c.stored.size() - c.loaded.size())
                    << logged.join(u'\n').toStdString();
                for (const QString& site : c.stored) {
                    // Entries without a lower-case ASCII letter are skipped, because the search
                    // would prove nothing: an empty text is contained in any line, and "..." could
                    // be ordinary punctuation.
                    if (site.trimmed().contains(QRegularExpression(QStringLiteral("[a-z]")))) {
                        EXPECT_FALSE(logged.join(u'\n').contains(site.trimmed()))
                            << site.toStdString();
                    }
                }

                // Feeds the loaded sites through the real builder and then the provider's own
                // shape check, so a site form that loads but that the tunnel would refuse fails
                // here and not at connect time.
                const QString config =
                    tovani::kit::XrayConfigBuilder::build(link, settings->routingOptions());
                // The same configuration must be accepted both without a mark and with one.
                for (const auto mark : {std::optional<quint32>(), std::optional<quint32>(29806u)}) {
                    const auto refusal =
                        tovani::tunnel_shared::XrayRuntimeConfig::unacceptedShape(config, mark);
                    // The message dereferences `refusal`, which is fine because a streamed message
                    // is evaluated only when the comparison fails, and then there is a refusal to
                    // print.
                    EXPECT_EQ(refusal, std::nullopt) << refusal->toStdString();
                }
            }
        }
    }
}

// Reading does not rewrite the file, so an earlier run still finds its list as it left it; the
// next edit writes the loaded form, a list of texts as before. A set keeps the same form.
TEST_F(AppSettingsTest, StoredSplitSitesStayAsTheyAreUntilTheNextEdit) {
    const QJsonArray stored{"Mixed.Case.COM", "not a site", "example.com "};
    store({{"splitDomains", stored}});
    const auto settings = make();
    // Compared with the raw list: the refused entry, the upper case and the trailing space are all
    // still in the file after the load.
    EXPECT_EQ(written("splitDomains"), QJsonValue(stored));

    // The callback receives the loaded form, so the edit saves two cleaned sites plus the new one,
    // and "not a site" leaves the file at this point.
    settings->modifySplitDomains([](QStringList& sites) { sites.append("b.example"); });
    EXPECT_EQ(written("splitDomains"),
              QJsonValue(QJsonArray{"mixed.case.com", "example.com", "b.example"}));

    // Created after the edit above so that its notification is not counted.
    const SignalCount changes(*settings, &AppSettings::splitDomainsChanged);
    // The first two entries both become "new.example" and the third is refused, leaving one site.
    settings->setSplitDomains({" New.Example ", "new.example", "not a site"});
    EXPECT_EQ(settings->splitDomains(), QStringList({"new.example"}));
    EXPECT_EQ(written("splitDomains"), QJsonValue(QJsonArray{"new.example"}));
    // Cleaned first and compared afterwards: "NEW.example" equals the current list once lowered,
    // so the count stays at one.
    settings->setSplitDomains({"NEW.example"});
    EXPECT_EQ(changes(), 1);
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
    // Each case overwrites the file and loads fresh settings. A lenient conversion would read 0 as
    // false and hide the entry; the strict one falls back to the registered default, true.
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
    // White space is trimmed and case raised before the check for two letters, so " de " gives
    // "DE", while "DEU" is too long and "D1" has a digit; both load as empty.
    const std::vector<Case> cases = {
        {" de ", "DE"}, {"Fr", "FR"}, {"DEU", ""},        {"D1", ""},
        {"", ""},       {" ", ""},    {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)").toStdString());
        store(c.stored ? QJsonObject{{"exitCountry", *c.stored}} : QJsonObject{});
        EXPECT_EQ(make()->exitCountry(), c.loaded);
    }

    // The last case left an empty object in the file, so these settings start with no exit
    // country. The setter keeps and writes " nl" exactly as given; going by the cases above, the
    // next load would turn such a text into "NL".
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
    // The first number is 2^53 + 1, which a double cannot hold: passing through one would give
    // ...992 instead of ...993. A fraction is cut towards zero, so 12.7 loads as 12. Text is not
    // parsed and a Boolean is not taken as 1; both load as 0.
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
    // The QVariant pair goes through the Qt property, while the JSON pair is what the file must
    // hold for the same values.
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
        // Makes each property a first start, so the loaded value is the registered default and the
        // key is absent from the file.
        QFile::remove(path());
        const auto settings = make();
        const SignalCount changes(*settings, c.changed);
        // The file holds `before` until the write the set asked for, then `after`.
        const auto expectWritten = [&](const std::optional<QJsonValue>& before,
                                       const QJsonValue& after) {
            // For a delayed key, the file must still hold the old value until the clock moves by
            // the write delay. The wait afterwards covers a write that does not land at once; keys
            // without a delay go straight to it, with no clock movement.
            if (c.delayed) {
                EXPECT_EQ(written(c.name), before);
                clock.advance(Defaults::kWriteDelay);
            }
            EXPECT_TRUE(waitUntil([&] { return written(c.name) == after; }));
        };

        // setProperty returns true only for a property declared on the class, so a misspelt name
        // or an unconvertible value stops the test here. Setting the default is not a wasted call:
        // it puts the key in the file although nothing changed and nothing is signalled.
        ASSERT_TRUE(settings->setProperty(c.name, c.firstStartValue));
        EXPECT_EQ(changes(), 0);
        expectWritten(std::nullopt, c.firstStartJson);

        ASSERT_TRUE(settings->setProperty(c.name, c.newValue));
        EXPECT_EQ(changes(), 1);
        EXPECT_EQ(settings->property(c.name), c.newValue);
        expectWritten(c.firstStartJson, c.newJson);

        // Repeating the new value must not signal again, so the count stays at one.
        ASSERT_TRUE(settings->setProperty(c.name, c.newValue));
        EXPECT_EQ(changes(), 1);

        // A second settings object on the same file confirms that the written form loads back as
        // the value that was set.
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
        // The edit works on a separate list: while the callback runs, readers still see the old
        // sites. The three changes thus become visible together, with one notification and one
        // final list.
        EXPECT_EQ(settings->splitDomains(), QStringList({"a.example"}));
    });
    EXPECT_EQ(changes(), 1);
    EXPECT_EQ(settings->splitDomains(), QStringList({"b.example", "c.example"}));
    EXPECT_EQ(written("splitDomains"), QJsonValue(QJsonArray{"b.example", "c.example"}));

    // An edit that leaves the list as it was does not notify.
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
    // The effective country is the chosen country, trimmed and in upper case, or the device region
    // if that choice is unusable, or empty if both are. " de" with region "FR" gives "DE"; "DEU"
    // is malformed and "EU" is two letters but still refused, so both give "FR". The local country
    // equals the effective one when local sites are offered and are to go direct, and is empty
    // otherwise.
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
        // Set as given, even when unusable; the checks happen when the effective country is read,
        // not here.
        settings->setCountry(c.country);
        settings->setSplitDomains({"example.com"});

        EXPECT_EQ(settings->effectiveCountry(), c.effectiveCountry);
        const auto options = settings->routingOptions();
        EXPECT_EQ(options.localCountry, c.localCountry);
        // The user's sites stay as they are whether or not a local country applies; that country
        // travels in its own field.
        EXPECT_EQ(options.splitDomains, QStringList({"example.com"}));
        EXPECT_EQ(options.apiBases, tovani::kit::AppConstants::apiBases());
    }
}

TEST_F(AppSettingsTest, ResetAccountScopedValuesClearsOnlyThoseTwo) {
    // The two account values start away from their defaults so that the reset is a real change and
    // must signal each once. The other two keys are there to show that the reset leaves them
    // alone.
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
    // The reset stores 0 and an empty text instead of removing the keys, so a later run finds
    // explicit values.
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
    // Latin America is a region with the numeric code 419, not two letters, and the C locale has
    // no region, so both give nothing.
    const std::vector<Case> cases = {
        {QLocale(QLocale::French, QLocale::France), "FR"},
        {QLocale(QLocale::Portuguese, QLocale::Brazil), "BR"},
        {QLocale(QLocale::Spanish, QLocale::LatinAmerica), std::nullopt},
        {QLocale::c(), std::nullopt},
    };
    // A default-constructed QLocale copies the current default. It is put back at the end because
    // setDefault affects the whole process, including tests that run later.
    const QLocale saved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        EXPECT_EQ(AppSettings::localeRegion(), c.region);
    }
    QLocale::setDefault(saved);
}

} // namespace
