/*
 * Checks a key-value store that keeps its values in one JSON file. A test opens a store on a file
 * in a fresh temporary folder, changes it through its setters, and then looks at the result from
 * two sides: the store's typed readers, and the file itself, parsed here without the store's help.
 * Where a value must survive a restart, a second store is opened on the same file. Delayed writes
 * run on a virtual clock, so the tests decide exactly when a delay ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <utility>
#include <limits>

#include "platform/desktop/defaults.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using tovani::platform::Defaults;
using tovani::platform::VirtualClock;
using tovani::testing::waitUntil;

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// A file that is missing or cannot be opened reads as empty, just like an empty one. fileObject()
// turns that into a failure, because empty text is not valid JSON.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening a file for writing does not create its folder, so callers make the folder first. A
// failed ASSERT leaves only this helper and the calling test goes on.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad JSON gives an
// empty object, but the failure is already recorded, so a comparison with an empty object cannot
// hide it.
QJsonObject fileObject(const QString& path) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(readAll(path), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString();
    EXPECT_TRUE(document.isObject());
    return document.object();
}

// Tells integers apart from doubles, which QJsonValue both calls "double".
QString kindOf(const QJsonValue& value) {
    if (value.isDouble()) {
        // QJsonValue turns a number it holds as an integer into a LongLong variant: 42 gives
        // "integer", 2.5 gives "double".
        return value.toVariant().typeId() == QMetaType::LongLong ? "integer" : "double";
    }
    return QString::fromLatin1(value.toVariant().typeName());
}

// Records the keys of `changed`, in order.
class ChangeRecorder {
public:
    // The connection has no context object, so the key is recorded inside the emitting call and no
    // event loop is needed. It also does not end with the recorder, so the store must not emit
    // once the recorder is gone.
    explicit ChangeRecorder(Defaults& defaults) {
        QObject::connect(&defaults, &Defaults::changed,
                         [this](const QString& key) { keys_.append(key); });
    }
    // The keys seen since the last call.
    QStringList take() { return std::exchange(keys_, {}); }

private:
    QStringList keys_;
};

class DefaultsTest : public ::testing::Test {
protected:
    // Nothing here creates the "config" folder. The store has to do so on its first write, and
    // tests that put a file there beforehand call mkpath() themselves.
    QString path() const { return dir.filePath("config/defaults.json"); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(DefaultsTest, ValuesKeepTheirTypeAcrossARestart) {
    const QJsonObject nested{{"inner", QJsonArray{1, "two", false}}, {"rate", 0.25}};
    // The odd integer 9007199254740993 is 2^53 + 1, which a double cannot hold: stored as one, it
    // would come back as 9007199254740992.
    const std::vector<std::pair<QString, QJsonValue>> values{
        {"text", "héllo"},
        {"empty text", ""},
        {"integer", 42},
        {"negative", -7},
        {"beyond double precision", qint64(9007199254740993)},
        {"largest integer", kMax},
        {"double", 2.5},
        {"true", true},
        {"false", false},
        {"list", QJsonArray{1, "a", true, 1.5}},
        {"dictionary", nested},
    };
    {
        // This store ends with the block, so the one opened below can know the values only from
        // the file.
        Defaults defaults(path());
        for (const auto& [key, value] : values) {
            ASSERT_TRUE(defaults.set(key, value)) << key.toStdString();
        }
        ASSERT_TRUE(defaults.set("strings", QStringList{"a", "b"}));
    }
    Defaults reloaded(path());
    for (const auto& [key, value] : values) {
        const auto found = reloaded.value(key);
        ASSERT_TRUE(found) << key.toStdString();
        EXPECT_EQ(*found, value) << key.toStdString();
        // Catches an integer that came back as a double, a difference that isDouble() does not
        // show.
        EXPECT_EQ(kindOf(*found), kindOf(value)) << key.toStdString();
    }
    EXPECT_EQ(reloaded.integer("beyond double precision"), 9007199254740993);
    EXPECT_EQ(reloaded.stringList("strings"), QStringList({"a", "b"}));
    // A Boolean is stored as a JSON Boolean, not as text or a number.
    EXPECT_TRUE(fileObject(path()).value("true").isBool());
}

// Four ticks of a fifth of the delay leave the write pending, and the fifth completes it. The
// delay must therefore count from the first waiting change: the last counters are set at 3/5, so a
// timer restarted by each change would have run for just 2/5 of its time at the fifth step.
TEST_F(DefaultsTest, CountersAreWrittenTogetherAfterTheDelayAndUserValuesAtOnce) {
    VirtualClock clock;
    // Parses the file again on each call, so it gives what is on disk at that moment.
    const auto fileValue = [this](const char* key) {
        return fileObject(path()).value(key);
    };
    {
        Defaults defaults(path(), clock);
        ASSERT_TRUE(defaults.set("alwaysOn", true));
        EXPECT_EQ(fileValue("alwaysOn"), QJsonValue(true));

        // Counters changing every tick wait in memory, all for one write.
        for (int tick = 1; tick <= 4; ++tick) {
            ASSERT_TRUE(defaults.set("blocked", tick * 100, Defaults::Write::soon));
            ASSERT_TRUE(defaults.set("seconds", tick * 2, Defaults::Write::soon));
            clock.advance(Defaults::kWriteDelay / 5);
        }
        EXPECT_EQ(defaults.integer("blocked"), 400);
        // Eight delayed changes to two keys share a single timer.
        EXPECT_EQ(clock.pendingTimers(), 1);
        EXPECT_EQ(fileObject(path()), QJsonObject({{"alwaysOn", true}}));
        clock.advance(Defaults::kWriteDelay / 5);
        // Polls, so the write may finish after advance() has returned. Each poll goes through
        // fileObject(), which would record a failure if it met a half-written file.
        EXPECT_TRUE(waitUntil([&] {
            return fileObject(path()) ==
                   QJsonObject({{"alwaysOn", true}, {"blocked", 400}, {"seconds", 8}});
        }));
        EXPECT_EQ(clock.pendingTimers(), 0);

        // A value the user sets goes out at once, with the counters waiting.
        ASSERT_TRUE(defaults.set("blocked", 500, Defaults::Write::soon));
        // The immediate write takes the whole store with it, including the 500 that was still
        // waiting.
        ASSERT_TRUE(defaults.set("country", "FR"));
        EXPECT_EQ(fileValue("blocked"), QJsonValue(500));
        EXPECT_EQ(fileValue("country"), QJsonValue("FR"));

        // flush() writes what waits without the delay.
        ASSERT_TRUE(defaults.set("blocked", 600, Defaults::Write::soon));
        // The clock stands still here, so the 600 can reach the file through flush() alone. No
        // timer may be left behind to write again.
        EXPECT_TRUE(defaults.flush());
        EXPECT_EQ(fileValue("blocked"), QJsonValue(600));
        EXPECT_EQ(clock.pendingTimers(), 0);

        // So does the end of the store.
        ASSERT_TRUE(defaults.set("blocked", 700, Defaults::Write::soon));
    }
    // The clock did not move after 700 was set, so the store's destructor must have written it.
    EXPECT_EQ(fileValue("blocked"), QJsonValue(700));
    EXPECT_EQ(Defaults(path()).integer("blocked"), 700);
}

TEST_F(DefaultsTest, RegisteredDefaultsAnswerForAbsentKeysAndAreNeverWritten) {
    Defaults defaults(path());
    defaults.registerDefaults({{"alwaysOn", true}, {"limit", 5}});
    // A second registration merges with the first: "limit" goes from 5 to 6 and "alwaysOn" stays
    // registered.
    defaults.registerDefaults({{"limit", 6}});
    EXPECT_TRUE(defaults.boolean("alwaysOn"));
    EXPECT_EQ(defaults.integer("limit"), 6);
    // contains() looks at stored values, so a registered default does not count as present.
    EXPECT_FALSE(defaults.contains("alwaysOn"));

    ASSERT_TRUE(defaults.set("alwaysOn", false));
    EXPECT_FALSE(defaults.boolean("alwaysOn"));
    EXPECT_TRUE(defaults.contains("alwaysOn"));
    // The registered "limit" must not slip into the file along with the stored value.
    EXPECT_EQ(fileObject(path()), QJsonObject({{"alwaysOn", false}}));

    // Removing the stored false uncovers the registered true again. The file keeps an empty object
    // rather than that default.
    ASSERT_TRUE(defaults.remove("alwaysOn"));
    EXPECT_TRUE(defaults.boolean("alwaysOn"));
    EXPECT_EQ(fileObject(path()), QJsonObject());

    // Registered defaults belong to one store object, so a new store on the same file knows none
    // of them.
    Defaults reloaded(path());
    EXPECT_FALSE(reloaded.value("limit"));
}

// Seven keys are reused over twenty changes, and each fifth change removes one. Change 4 removes
// key4 before it was ever set, which must succeed and leave the file as it was; changes 9, 14 and
// 19 remove key2, key0 and key5, which are present.
TEST_F(DefaultsTest, EveryChangeLeavesACompleteFileAndNoTemporaryFiles) {
    Defaults defaults(path());
    QJsonObject expected;
    for (int i = 0; i < 20; ++i) {
        const QString key = QStringLiteral("key%1").arg(i % 7);
        if (i % 5 == 4) {
            ASSERT_TRUE(defaults.remove(key));
            expected.remove(key);
        } else {
            ASSERT_TRUE(defaults.set(key, i));
            expected.insert(key, i);
        }
        ASSERT_EQ(fileObject(path()), expected) << "after change " << i;
    }
    // Hidden files are listed too, so a leftover temporary file with a leading dot would show up.
    EXPECT_EQ(QDir(dir.filePath("config")).entryList(QDir::Files | QDir::Hidden),
              QStringList({"defaults.json"}));
}

TEST_F(DefaultsTest, AFailedWriteKeepsTheValueAndIsRepeatedWithTheNextChange) {
    // A file where the folder should be: the folder cannot be created.
    writeAll(dir.filePath("config"), "blocker");
    Defaults defaults(path());
    ChangeRecorder changes(defaults);
    // The result reports the failed write, yet the new value holds in memory and is announced as a
    // change.
    EXPECT_FALSE(defaults.set("first", 1));
    EXPECT_EQ(defaults.integer("first"), 1);
    EXPECT_EQ(changes.take(), QStringList({"first"}));

    // With the blocking file gone the folder can be created, so the next attempt can succeed.
    ASSERT_TRUE(QFile::remove(dir.filePath("config")));
    // Setting the same value again still writes what is pending.
    EXPECT_TRUE(defaults.set("first", 1));
    EXPECT_EQ(fileObject(path()), QJsonObject({{"first", 1}}));
    // The value did not change the second time, so the repeated write is silent.
    EXPECT_EQ(changes.take(), QStringList());
}

TEST_F(DefaultsTest, AnUnusableFileGivesAnEmptyStoreAndIsKeptBeforeTheFirstWrite) {
    // The array and the bare text are valid JSON but have no object at the top, so they count as
    // unusable too. The binary case passes its length because it starts with a zero byte, which
    // would otherwise end the string at once.
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"broken JSON", "{\"alwaysOn\": tru"},
        {"an array", "[1, 2]"},
        {"a bare text", "\"text\""},
        {"an empty file", ""},
        {"binary bytes", QByteArray("\x00\xff\xfe{", 4)},
        {"a number JSON cannot hold", "{\"n\": 1e400}"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // A new folder for each case keeps the set-aside copy of one case from meeting the next.
        QTemporaryDir folder;
        const QString file = folder.filePath("defaults.json");
        writeAll(file, bytes);

        Defaults defaults(file);
        // Nothing is salvaged from a damaged file, even where a key can still be seen in its text.
        EXPECT_FALSE(defaults.contains("alwaysOn"));
        EXPECT_FALSE(defaults.value("n"));
        // Reading and removing what is not there leave the file alone.
        EXPECT_TRUE(defaults.remove("absent"));
        EXPECT_EQ(readAll(file), bytes);
        EXPECT_FALSE(QFile::exists(file + ".corrupt"));

        // The first real change moves the old bytes to the ".corrupt" name and then writes a file
        // that holds just the new value.
        ASSERT_TRUE(defaults.set("alwaysOn", true));
        EXPECT_EQ(readAll(file + ".corrupt"), bytes);
        EXPECT_EQ(fileObject(file), QJsonObject({{"alwaysOn", true}}));
    }
}

TEST_F(DefaultsTest, AnEarlierSetAsideCopyIsNotReplaced) {
    QDir().mkpath(dir.filePath("config"));
    // With ".corrupt" already taken, the next copy gets the name ".corrupt.1" and the older one
    // keeps its content.
    writeAll(path() + ".corrupt", "first incident");
    writeAll(path(), "second incident");
    Defaults defaults(path());
    ASSERT_TRUE(defaults.set("k", 1));
    EXPECT_EQ(readAll(path() + ".corrupt"), "first incident");
    EXPECT_EQ(readAll(path() + ".corrupt.1"), "second incident");
}

TEST_F(DefaultsTest, ExtremeNumbersInTheFileReadWithoutOverflow) {
    QDir().mkpath(dir.filePath("config"));
    // 9223372036854775808 is 2^63, one more than a qint64 can hold, so it reads as the largest
    // value instead of wrapping to a negative one. The smallest value, -2^63, still fits and must
    // come back exactly.
    writeAll(path(), R"({"above": 9223372036854775808, "below": -1e300,
                         "huge": 123456789012345678901234567890,
                         "smallest": -9223372036854775808})");
    Defaults defaults(path());
    EXPECT_EQ(defaults.integer("above"), kMax);
    EXPECT_EQ(defaults.integer("below"), kMin);
    EXPECT_EQ(defaults.number("huge"), kMax);
    EXPECT_EQ(defaults.integer("smallest"), kMin);
}

TEST_F(DefaultsTest, ValuesJsonCannotHoldAreRefused) {
    Defaults defaults(path());
    ASSERT_TRUE(defaults.set("kept", 1.5));
    // JSON has no form for NaN or infinity. A refused value leaves the stored 1.5 in place, and
    // the check reaches into lists and dictionaries as well.
    EXPECT_FALSE(defaults.set("kept", std::nan("")));
    EXPECT_FALSE(defaults.set("list", QJsonArray{1, std::numeric_limits<double>::infinity()}));
    EXPECT_FALSE(
        defaults.set("dict", QJsonObject{{"x", -std::numeric_limits<double>::infinity()}}));
    EXPECT_EQ(defaults.real("kept"), 1.5);
    EXPECT_FALSE(defaults.contains("list"));
    EXPECT_FALSE(defaults.contains("dict"));
    // Null removes, as storing "nothing" does.
    EXPECT_TRUE(defaults.set("kept", QJsonValue()));
    EXPECT_FALSE(defaults.contains("kept"));
    EXPECT_EQ(fileObject(path()), QJsonObject());
}

TEST_F(DefaultsTest, ChangedIsEmittedOnlyForRealChanges) {
    Defaults defaults(path());
    ChangeRecorder changes(defaults);
    defaults.set("a", 1);
    EXPECT_EQ(changes.take(), QStringList({"a"}));
    defaults.set("a", 1);
    EXPECT_EQ(changes.take(), QStringList());
    // 1 and true convert to the same number, so the comparison has to look at the type as well as
    // the value.
    defaults.set("a", true);
    EXPECT_EQ(changes.take(), QStringList({"a"})) << "an integer becoming a Boolean is a change";
    defaults.set("list", QStringList{"x"});
    // Lists are compared by content: a second, equal list is no change.
    defaults.set("list", QStringList{"x"});
    EXPECT_EQ(changes.take(), QStringList({"list"}));
    defaults.remove("absent");
    EXPECT_EQ(changes.take(), QStringList());
    defaults.remove("a");
    EXPECT_EQ(changes.take(), QStringList({"a"}));
    // Registering emits nothing, although the key "b" now has an answer it lacked before.
    defaults.registerDefaults({{"b", true}});
    EXPECT_EQ(changes.take(), QStringList());
}

namespace {

// One row of the conversion table: a stored value and what each typed reader must give for it.
// Readers with a plain result fall back to 0 or false, while the optional ones give nothing when
// the stored type does not suit them.
struct ReaderCase {
    const char* name;
    QJsonValue stored; // undefined: nothing stored
    qint64 integer;
    // Numbers and Booleans have an answer here but text has none: the text "42" gives 42 from
    // integer() and nothing from number().
    std::optional<qint64> number;
    double real;
    bool boolean;
    std::optional<QString> string;
    std::optional<QStringList> stringList = std::nullopt;
};

} // namespace

TEST_F(DefaultsTest, TypedReadersConvertLikeThePlatformDefaults) {
    const double infinity = std::numeric_limits<double>::infinity();
    // Fractions are cut towards zero, so 0.5 gives the integer 0 but is still true. Text is read
    // by its leading part: "2.5e2x" gives the integer 2, which stops at the point, and the real
    // 250, which takes the exponent. Values out of range stop at the limits: 9.3e18 lies above
    // 2^63, about 9.22e18, and gives kMax.
    const std::vector<ReaderCase> cases{
        {"absent", QJsonValue::Undefined, 0, std::nullopt, 0, false, std::nullopt},
        {"true", true, 1, 1, 1, true, std::nullopt},
        {"false", false, 0, 0, 0, false, std::nullopt},
        {"integer", 42, 42, 42, 42, true, std::nullopt},
        {"zero", 0, 0, 0, 0, false, std::nullopt},
        {"fraction", 2.9, 2, 2, 2.9, true, std::nullopt},
        {"negative fraction", -2.9, -2, -2, -2.9, true, std::nullopt},
        {"half", 0.5, 0, 0, 0.5, true, std::nullopt},
        {"huge double", 1e300, kMax, kMax, 1e300, true, std::nullopt},
        {"huge negative double", -1e300, kMin, kMin, -1e300, true, std::nullopt},
        {"just above the range", 9.3e18, kMax, kMax, 9.3e18, true, std::nullopt},
        {"largest integer", kMax, kMax, kMax, 9223372036854775807.0, true, std::nullopt},
        {"digits", "42", 42, std::nullopt, 42, true, "42"},
        {"padded digits with tail", "  -17abc", -17, std::nullopt, -17, true, "  -17abc"},
        {"decimal text", "3.75", 3, std::nullopt, 3.75, true, "3.75"},
        {"exponent text", "2.5e2x", 2, std::nullopt, 250, true, "2.5e2x"},
        {"overflowing digits", "99999999999999999999", kMax, std::nullopt, 1e20, true,
         "99999999999999999999"},
        {"overflowing negative digits", "-99999999999999999999", kMin, std::nullopt, -1e20, true,
         "-99999999999999999999"},
        {"overflowing exponent", "1e999", 1, std::nullopt, infinity, true, "1e999"},
        {"words", "abc", 0, std::nullopt, 0, false, "abc"},
        {"YES", "YES", 0, std::nullopt, 0, true, "YES"},
        {"yes", "yes", 0, std::nullopt, 0, true, "yes"},
        {"True", "True", 0, std::nullopt, 0, true, "True"},
        {"NO", "NO", 0, std::nullopt, 0, false, "NO"},
        {"false text", "false", 0, std::nullopt, 0, false, "false"},
        {"zero text", "0", 0, std::nullopt, 0, false, "0"},
        {"empty text", "", 0, std::nullopt, 0, false, ""},
        {"list of texts", QJsonArray{"a", "b"}, 0, std::nullopt, 0, false, std::nullopt,
         QStringList{"a", "b"}},
        {"empty list", QJsonArray{}, 0, std::nullopt, 0, false, std::nullopt, QStringList{}},
        {"mixed list", QJsonArray{"a", 1}, 0, std::nullopt, 0, false, std::nullopt},
        {"dictionary", QJsonObject{{"a", 1}}, 0, std::nullopt, 0, false, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A file named after the row gives each case an empty store of its own.
        Defaults defaults(dir.filePath(QString::fromLatin1(row.name) + ".json"));
        if (!row.stored.isUndefined()) {
            ASSERT_TRUE(defaults.set("key", row.stored));
        }
        EXPECT_EQ(defaults.contains("key"), !row.stored.isUndefined());
        EXPECT_EQ(defaults.integer("key"), row.integer);
        EXPECT_EQ(defaults.number("key"), row.number);
        EXPECT_DOUBLE_EQ(defaults.real("key"), row.real);
        EXPECT_EQ(defaults.boolean("key"), row.boolean);
        EXPECT_EQ(defaults.string("key"), row.string);
        EXPECT_EQ(defaults.stringList("key"), row.stringList);
        // These two follow from the stored type alone, so the table needs no columns for them.
        EXPECT_EQ(defaults.list("key").has_value(), row.stored.isArray());
        EXPECT_EQ(defaults.dictionary("key").has_value(), row.stored.isObject());
    }
}
