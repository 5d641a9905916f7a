/*
 * Drives the list of split domains on the connection tab of the settings through its field and
 * buttons, and reads the outcome from the view, the model's settings and the calls the fake model
 * records. Setup opens the tab for each test, and the helpers type, press the add button and let
 * the view settle. Together the tests fix one pattern: an accepted entry clears the field and the
 * error and reloads the tunnel configuration, while a rejected one keeps its text, shows the error
 * and changes nothing.
 */
#include <QTest>

#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

class ConnectionSettingsTest : public QuickTest {
protected:
    void SetUp() override {
        show(QStringLiteral("SettingsView"), {520, 440});
        // The tab has to be chosen first: the helpers below look up items of the connection page
        // by name.
        ASSERT_TRUE(click(QStringLiteral("tabConnection")));
        settle();
        ASSERT_TRUE(shown(QStringLiteral("connectionSettings")));
    }

    // Types into the add field as a user does; ends with Return when `submit`.
    void type(const QString& text, bool submit = false) {
        auto* field = find(QStringLiteral("splitAddField"));
        // Emptied directly, so each call replaces what an earlier one left, such as the text of a
        // rejected entry.
        field->setProperty("text", QString());
        field->forceActiveFocus();
        for (const QChar c : text) {
            // The character travels as the event's text with no key code, so signs such as "<",
            // "_" and ":" need no mapping to a key.
            QTest::sendKeyEvent(QTest::Click, harness.window(), Qt::Key_unknown, QString(c),
                                Qt::NoModifier);
        }
        if (submit) {
            key(Qt::Key_Return);
        }
        settle();
    }
    QString fieldText() const { return textOf(QStringLiteral("splitAddField")); }
    bool invalidShown() const { return shown(QStringLiteral("splitInvalidText")); }
    QStringList domains() const { return model.settings().splitDomains(); }
    // Counted from the calls the model recorded since the test began, so the number is a running
    // total, not that of the last step.
    int reloads() const { return int(model.calls.count(QStringLiteral("reloadTunnelConfig"))); }
    void add(const QString& text) {
        type(text);
        ASSERT_TRUE(click(QStringLiteral("splitAddButton")));
        settle();
    }
};

TEST_F(ConnectionSettingsTest, EmptyListShowsItsTextAndADisabledAddButton) {
    EXPECT_TRUE(shown(QStringLiteral("splitEmptyText")));
    EXPECT_FALSE(invalidShown());
    EXPECT_FALSE(find(QStringLiteral("splitAddButton"))->isEnabled());
    // No trimming: blanks enable it, and pressing it rejects them.
    type(QStringLiteral("  "));
    EXPECT_TRUE(find(QStringLiteral("splitAddButton"))->isEnabled());
    ASSERT_TRUE(click(QStringLiteral("splitAddButton")));
    EXPECT_TRUE(invalidShown());
    EXPECT_TRUE(domains().isEmpty());
}

TEST_F(ConnectionSettingsTest, AcceptedEntriesAreNormalisedAndAppended) {
    struct Case {
        QString typed;
        QString stored;
    };
    // Scheme, port, path, query, fragment, a leading "*.", a final dot, outer blanks and upper
    // case all go: the second entry keeps only sub.example.org of its whole address.
    const Case cases[] = {
        {QStringLiteral("Example.COM"), QStringLiteral("example.com")},
        {QStringLiteral("https://Sub.Example.org:8443/path?q=1#top"),
         QStringLiteral("sub.example.org")},
        {QStringLiteral("*.wild.example.net"), QStringLiteral("wild.example.net")},
        {QStringLiteral("trailing.example.io."), QStringLiteral("trailing.example.io")},
        {QStringLiteral("  http://spaced.example.de/  "), QStringLiteral("spaced.example.de")},
    };
    // Grows with each entry, so every comparison also checks that earlier domains stay in place
    // and new ones go to the end.
    QStringList expected;
    for (const auto& c : cases) {
        add(c.typed);
        expected.append(c.stored);
        EXPECT_EQ(domains(), expected) << qPrintable(c.typed);
        EXPECT_EQ(fieldText(), QString()) << qPrintable(c.typed);
        EXPECT_FALSE(invalidShown()) << qPrintable(c.typed);
        EXPECT_TRUE(shown(QStringLiteral("splitRow_") + c.stored)) << qPrintable(c.stored);
    }
    // One reload for each accepted entry, five in all.
    EXPECT_EQ(reloads(), std::size(cases));
    EXPECT_FALSE(shown(QStringLiteral("splitEmptyText")));
    // Written through to the user defaults.
    EXPECT_EQ(model.settings().defaults().stringList(QStringLiteral("splitDomains")), expected);
}

TEST_F(ConnectionSettingsTest, RejectedEntryKeepsTheTextAndShowsTheErrorUntilAnAccept) {
    // One label without a dot, an underscore, markup, and a scheme with no host after it.
    for (const QString& typed : {QStringLiteral("localhost"), QStringLiteral("under_score.com"),
                                 QStringLiteral("<b>x</b>.com"), QStringLiteral("https://")}) {
        add(typed);
        EXPECT_TRUE(invalidShown()) << qPrintable(typed);
        EXPECT_EQ(fieldText(), typed);
    }
    EXPECT_TRUE(domains().isEmpty());
    EXPECT_EQ(reloads(), 0);

    // Editing does not clear it; Return adds like the button.
    type(QStringLiteral("ok.example.com"));
    EXPECT_TRUE(invalidShown());
    key(Qt::Key_Return);
    settle();
    EXPECT_FALSE(invalidShown());
    EXPECT_EQ(domains(), QStringList{QStringLiteral("ok.example.com")});
    EXPECT_EQ(reloads(), 1);
}

TEST_F(ConnectionSettingsTest, DuplicateLeavesTheListButClearsAndReloads) {
    // Set directly in the settings, which does not count as a reload; the single one expected
    // below comes from the typed entry.
    model.settings().setSplitDomains({QStringLiteral("a.example.com")});
    // Rejected for its missing dot, so there is an error showing for the duplicate to clear.
    add(QStringLiteral("bad"));
    ASSERT_TRUE(invalidShown());
    // Differs from the stored domain only in case, so it is a duplicate only after normalising.
    type(QStringLiteral("A.Example.com"), true);
    EXPECT_EQ(domains(), QStringList{QStringLiteral("a.example.com")});
    EXPECT_EQ(fieldText(), QString());
    EXPECT_FALSE(invalidShown());
    EXPECT_EQ(reloads(), 1);
}

TEST_F(ConnectionSettingsTest, RemovingKeepsTheOrderOfTheOthersAndReloads) {
    model.settings().setSplitDomains({QStringLiteral("a.example.com"),
                                      QStringLiteral("b.example.com"),
                                      QStringLiteral("c.example.com")});
    // The rows are placed on the next frame.
    ASSERT_TRUE(QuickHarness::waitFor([&] {
        const auto* b = find(QStringLiteral("splitRow_b.example.com"));
        const auto* c = find(QStringLiteral("splitRow_c.example.com"));
        // Rows not yet placed share the same position, so b below the top and c below b show that
        // the layout has run and the remove button can be hit.
        return b && c && c->y() > b->y() && b->y() > 0;
    }));
    // Leaves a rejected text and its error in place, to see that the removal touches neither.
    add(QStringLiteral("nodot"));
    ASSERT_TRUE(click(QStringLiteral("splitRemove_b.example.com")));
    settle();
    EXPECT_EQ(domains(),
              (QStringList{QStringLiteral("a.example.com"), QStringLiteral("c.example.com")}));
    EXPECT_EQ(find(QStringLiteral("splitRow_b.example.com")), nullptr);
    // The rejected entry caused none, so this one is the removal's.
    EXPECT_EQ(reloads(), 1);
    // Removal leaves the field and its error alone.
    EXPECT_TRUE(invalidShown());
    EXPECT_EQ(fieldText(), QStringLiteral("nodot"));
}

} // namespace
} // namespace tovani::ui::testing
