/*
 * Checks how text is looked up and filled in, how a folder of JSON files becomes one table, and
 * that the views' keys exist in the shared table. The lookup tests rely on a missing key coming
 * back as its own text, which lets them pass a template in place of a key. The last test reads the
 * QML sources from the resources and collects the keys without wording.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/ui/style/localized.h"

namespace tovani::ui {
namespace {

TEST(Localized, MissingKeyShowsTheKey) {
    EXPECT_EQ(localized(QStringLiteral("noSuchKeyAnywhere")), QStringLiteral("noSuchKeyAnywhere"));
}

TEST(Localized, ReplacesPlaceholdersInOnePass) {
    const auto body = localized(QStringLiteral("deviceLimitBlockedBody"),
                                {{QStringLiteral("limit"), QStringLiteral("3")}});
    EXPECT_TRUE(body.contains(u'3'));
    EXPECT_FALSE(body.contains(QStringLiteral("{limit}")));
    // Unknown names stay with their braces; a value is not replaced again.
    EXPECT_EQ(
        localized(QStringLiteral("{a} {b} {a}"), {{QStringLiteral("a"), QStringLiteral("{b}")}}),
        QStringLiteral("{b} {b} {b}"));
    // A brace that is never closed starts no placeholder, so the text stays as it is.
    EXPECT_EQ(localized(QStringLiteral("x {a"), {{QStringLiteral("a"), QStringLiteral("1")}}),
              QStringLiteral("x {a"));
    // The empty name has no value and keeps its braces. In the second part only the inner {a} is
    // replaced, so {{a}} becomes {1}.
    EXPECT_EQ(localized(QStringLiteral("{}{{a}}"), {{QStringLiteral("a"), QStringLiteral("1")}}),
              QStringLiteral("{}{1}"));
    // No value for the text's placeholder: unchanged.
    EXPECT_EQ(localized(QStringLiteral("deviceLimitBlockedBody")),
              localized(QStringLiteral("deviceLimitBlockedBody"),
                        {{QStringLiteral("other"), QStringLiteral("1")}}));
}

TEST(StringTable, MergesEveryJsonFileOfTheFolderAndSkipsBrokenOnes) {
    QTemporaryDir folder;
    // A failed assertion here leaves only the lambda, not the test.
    const auto write = [&](const char* name, const QByteArray& body) {
        QFile file(QDir(folder.path()).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    };
    write("a.json", R"({"one": "One", "both": "from a"})");
    // Shares a key with a.json, whose value it must override, and holds a number, which must not
    // enter the table.
    write("b.json", R"({"two": "Two", "both": "from b", "number": 3})");
    write("broken.json", "{not json");
    write("notes.txt", R"({"three": "Three"})");
    const auto table = StringTable::load(folder.path());
    EXPECT_EQ(table.value(QStringLiteral("one")), QStringLiteral("One"));
    EXPECT_EQ(table.value(QStringLiteral("two")), QStringLiteral("Two"));
    EXPECT_EQ(table.value(QStringLiteral("both")), QStringLiteral("from b"));
    EXPECT_FALSE(table.contains(QStringLiteral("number")));
    EXPECT_FALSE(table.contains(QStringLiteral("three")));
}

// Every key a view looks up has its wording in the tables.
TEST(StringTable, EveryKeyTheViewsUseHasAText) {
    // Matches only a literal key made of letters. A key chosen at run time is found through a
    // "Keys: [...]" list in the source instead.
    const QRegularExpression lookup(QStringLiteral(R"re(Strings\.localized\("([A-Za-z]+)")re"));
    const QRegularExpression keyList(QStringLiteral(R"re(Keys: \[([^\]]*)\])re"));
    const auto& table = StringTable::shared();
    QStringList missing;
    QDirIterator files(QStringLiteral(":/Tovani"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    int views = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ++views;
        const auto source = QString::fromUtf8(file.readAll());
        for (auto it = lookup.globalMatch(source); it.hasNext();) {
            const auto key = it.next().captured(1);
            if (!table.contains(key)) {
                missing << key;
            }
        }
        for (auto it = keyList.globalMatch(source); it.hasNext();) {
            for (auto key : it.next().captured(1).split(u',')) {
                // A list such as "one", "two" splits at the comma; trimming comes first, then the
                // quotes go. A trailing comma leaves an empty piece, which is skipped below.
                key = key.trimmed().remove(u'"');
                if (!key.isEmpty() && !table.contains(key)) {
                    missing << key;
                }
            }
        }
    }
    // Without this, a wrong resource path would find no files and the test would pass with nothing
    // checked.
    EXPECT_GT(views, 0);
    EXPECT_TRUE(missing.isEmpty()) << qPrintable(missing.join(u' '));
}

} // namespace
} // namespace tovani::ui
