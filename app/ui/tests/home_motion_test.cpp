#include <QDateTime>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::Phase;

// The picture of the phase and the one leaving, and a property of each.
class PhaseMascotTest : public QuickTest {
protected:
    QQuickItem* coming() const { return find(QStringLiteral("phaseMascot")); }
    QQuickItem* leaving() const { return find(QStringLiteral("phaseMascotLeaving")); }
    bool changing() const {
        return find(QStringLiteral("homeMascot"))->property("changing").toBool();
    }
    static qreal bob(const QQuickItem* mascot) { return mascot->property("bob").toReal(); }
};

// A change of phase brings the new picture in from 0.92 and transparent while the old one,
// still bobbing where it was, shrinks and fades; both end on the spring, the new bob restarted.
TEST_F(PhaseMascotTest, ChangeScalesAndFadesTheNewPictureInOnTheSpring) {
    model.signIn();
    show(QStringLiteral("RootView"));
    ASSERT_NE(coming(), nullptr);
    EXPECT_EQ(coming()->property("name").toString(), QStringLiteral("pet_sleep"));
    EXPECT_FALSE(QuickHarness::isShown(leaving()));
    // Let the bob move away from where it starts.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return bob(coming()) < 2; }));
    auto* sleeping = coming();
    const qreal sleepingBob = bob(sleeping);

    model.updatePhase(Phase::connecting);
    EXPECT_TRUE(changing());
    EXPECT_EQ(coming()->property("name").toString(), QStringLiteral("pet_dig"));
    EXPECT_NEAR(coming()->scale(), 0.92, 0.005);
    EXPECT_NEAR(coming()->opacity(), 0, 0.005);
    EXPECT_DOUBLE_EQ(bob(coming()), 3);
    ASSERT_EQ(leaving(), sleeping);
    EXPECT_EQ(leaving()->property("name").toString(), QStringLiteral("pet_sleep"));
    EXPECT_NEAR(leaving()->scale(), 1, 0.005);
    EXPECT_NEAR(leaving()->opacity(), 1, 0.005);
    EXPECT_NEAR(bob(leaving()), sleepingBob, 0.5);

    // Midway both pictures are between their ends, the new one ahead of linear time.
    ASSERT_TRUE(QuickHarness::waitFor(
        [&] { return find(QStringLiteral("homeMascot"))->property("progress").toReal() >= 0.25; }));
    const qreal progress = find(QStringLiteral("homeMascot"))->property("progress").toReal();
    if (progress < 1) {
        EXPECT_GT(coming()->opacity(), progress);
        EXPECT_GT(coming()->scale(), 0.92);
        EXPECT_LT(coming()->scale(), 1);
    }

    ASSERT_TRUE(QuickHarness::waitFor([&] { return !changing(); }));
    EXPECT_DOUBLE_EQ(coming()->scale(), 1);
    EXPECT_DOUBLE_EQ(coming()->opacity(), 1);
    EXPECT_FALSE(QuickHarness::isShown(leaving()));
}

// While the window is hidden a change runs no animation and lands at once; hiding the window in
// the middle of a change ends it there.
TEST_F(PhaseMascotTest, HiddenWindowChangesAtOnce) {
    model.signIn();
    show(QStringLiteral("RootView"));
    harness.window()->hide();
    settle();
    model.updatePhase(Phase::connecting);
    EXPECT_FALSE(changing());
    EXPECT_EQ(coming()->property("name").toString(), QStringLiteral("pet_dig"));
    EXPECT_DOUBLE_EQ(coming()->scale(), 1);
    EXPECT_DOUBLE_EQ(coming()->opacity(), 1);
    EXPECT_FALSE(QuickHarness::isShown(leaving()));

    harness.window()->show();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return harness.window()->isExposed(); }));
    model.updatePhase(Phase::connected);
    ASSERT_TRUE(changing());
    harness.window()->hide();
    EXPECT_FALSE(changing());
    EXPECT_EQ(coming()->property("name").toString(), QStringLiteral("pet_shield"));
    EXPECT_DOUBLE_EQ(coming()->opacity(), 1);
    EXPECT_FALSE(QuickHarness::isShown(leaving()));
}

struct FigureCase {
    const char* name;
    const char* view;
    QSize size;
    const char* figure;
    // The item that holds the figure, when its name is not enough.
    const char* within;
};

class TabularFigures : public QuickTest, public ::testing::WithParamInterface<FigureCase> {};

// Every digit of a ticking figure takes the width of the widest digit, so "11:11" is as wide as
// "00:00" in any font.
TEST_P(TabularFigures, EveryDigitTakesTheWidestDigitsWidth) {
    const auto& row = GetParam();
    model.signIn();
    model.updatePhase(Phase::connected);
    model.updateDownBps(1'388'875); // 11.1 Mbps
    model.updateConnectedAt(QDateTime::currentDateTimeUtc().addSecs(-(11 * 60 + 11)));
    show(QString::fromLatin1(row.view), row.size);
    auto* figure = find(QString::fromLatin1(row.within ? row.within : row.figure));
    if (row.within && figure) {
        figure = figure->findChild<QQuickItem*>(QString::fromLatin1(row.figure));
    }
    ASSERT_NE(figure, nullptr);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return QuickHarness::text(figure).contains(u'1'); }));
    settle();

    QList<QQuickItem*> digits;
    qreal widest = 0;
    for (auto* cell : figure->childItems()) {
        const QString character = QuickHarness::text(cell);
        if (character.size() == 1 && character.at(0).isDigit()) {
            digits.append(cell);
            widest = std::max(widest, cell->implicitWidth());
        }
    }
    const QString text = QuickHarness::text(figure);
    const auto digitCount =
        std::count_if(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    ASSERT_EQ(digits.size(), digitCount) << qPrintable(text);
    const qreal width = figure->property("digitWidth").toReal();
    EXPECT_GE(width, widest);
    for (auto* digit : digits) {
        EXPECT_EQ(digit->width(), width) << qPrintable(QuickHarness::text(digit));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Figures, TabularFigures,
    ::testing::Values(FigureCase{"HomeSpeed", "HomeView", {420, 640}, "statValue", "speedCell"},
                      FigureCase{"HomeSession", "HomeView", {420, 640}, "statValue", "sessionCell"},
                      FigureCase{"PanelSpeed", "MenuBarView", {300, 0}, "panelSpeed", nullptr},
                      FigureCase{
                          "PanelSession", "MenuBarView", {300, 0}, "panelSessionTime", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovani::ui::testing
