/*
 * Compares two pictures of the same window, taken before and after an alert opens, to show that
 * the area around the alert is darkened evenly. Each case prepares the model, shows the root view
 * and grabs the first picture; then the alert is set and the second is grabbed once the dialog is
 * shown. The rectangles of the alert and of the mascots are turned into image pixels and left out,
 * and every other pixel must have about half its former red, green and blue. The order matters:
 * the first picture is only a reference if the model's state is complete before it is taken.
 */
#include <QImage>
#include <QQuickItem>
#include <QRect>

#include <functional>

#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::AppAlert;

// The scene rectangle of `item`, grown by `margin` on every side.
QRect sceneRect(const QQuickItem* item, int margin = 0) {
    const auto rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // toAlignedRect rounds outwards, so an item at a fractional position is still covered whole
    // before the margin is added.
    return rect.toAlignedRect().adjusted(-margin, -margin, margin, margin);
}

// Every item named `name` below `item`.
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
    for (auto* child : item->childItems()) {
        // Hidden items are left out, but the search still goes on below them.
        if (child->objectName() == name && QuickHarness::isShown(child)) {
            found.append(child);
        }
        collect(child, name, found);
    }
}

// The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
struct DimmerCase {
    const char* name;
    std::function<void(FakeCoreModel&)> setUp;
};

class AlertDimmer : public QuickTest, public ::testing::WithParamInterface<DimmerCase> {};

// The alert's dimmer halves every pixel of the window outside the alert: whatever lies below
// it, labels included, is dimmed. Only the bobbing mascots move between the two pictures.
TEST_P(AlertDimmer, DimsEverythingOutsideTheAlert) {
    GetParam().setUp(model);
    auto* root = show(QStringLiteral("RootView"));
    ASSERT_NE(root, nullptr);
    settle();
    const QImage before = harness.grab().convertToFormat(QImage::Format_RGB32);

    model.setAlert(AppAlert::sessionExpired());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    settle();
    const QImage after = harness.grab().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(before.size(), after.size());

    // A grab may have more pixels than the scene has units: at a scale of 2, a scene rectangle at
    // 10,20 starts at pixel 20,40.
    const qreal scale = qreal(after.width()) / root->width();
    const auto toImage = [scale](QRect rect) {
        return QRect(rect.topLeft() * scale, rect.size() * scale);
    };
    // The dialog's parent is measured rather than the dialog itself, with 24 units more on each
    // side.
    QList<QRect> skipped{toImage(sceneRect(find(QStringLiteral("alertDialog"))->parentItem(), 24))};
    QList<QQuickItem*> mascots;
    collect(root, QStringLiteral("mascotImage"), mascots);
    for (auto* mascot : mascots) {
        skipped.append(toImage(sceneRect(mascot, 6)));
    }

    int undimmed = 0;
    QPoint first;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            const QPoint point(x, y);
            if (std::any_of(skipped.begin(), skipped.end(),
                            [&](const QRect& rect) { return rect.contains(point); })) {
                continue;
            }
            const QColor was = before.pixelColor(point);
            const QColor is = after.pixelColor(point);
            // Integer halving and the blending may round differently, so 2 levels are allowed: a
            // channel of 201 halves to 100 and passes from 98 to 102.
            const auto dimmed = [](int was, int is) {
                return std::abs(was / 2 - is) <= 2;
            };
            if (!dimmed(was.red(), is.red()) || !dimmed(was.green(), is.green()) ||
                !dimmed(was.blue(), is.blue())) {
                // Only the first miss in row order is kept, so a failure names one place and the
                // total instead of thousands of pixels.
                if (undimmed++ == 0) {
                    first = point;
                }
            }
        }
    }
    EXPECT_EQ(undimmed, 0) << "first at " << first.x() << "," << first.y();
}

INSTANTIATE_TEST_SUITE_P(Contents, AlertDimmer,
                         ::testing::Values(DimmerCase{"Onboarding",
                                                      [](FakeCoreModel& m) {
                                                          m.updateReady(true);
                                                      }},
                                           DimmerCase{"SignIn",
                                                      [](FakeCoreModel& m) {
                                                          m.updateReady(true);
                                                          m.settings().setOnboarded(true);
                                                      }},
                                           DimmerCase{"Home",
                                                      [](FakeCoreModel& m) {
                                                          m.signIn();
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovani::ui::testing
