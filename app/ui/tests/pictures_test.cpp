/*
 * Shows a view, walks its visual tree for images that have a source, and waits for each to report
 * that it has loaded. A table names the view, its size and the model state that brings the
 * pictures up, so one test body serves the main window, sign-in, the panel and the settings page.
 */
#include <QQuickItem>

#include <functional>

#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::Phase;

// Every picture with a source below `item`, by its source.
void collectPictures(QQuickItem* item, QList<QQuickItem*>& found) {
    for (auto* child : item->childItems()) {
        // The class is matched by name through the meta-object, which needs no private Qt header.
        // An image with an empty source stays in the Null status, so waiting for it would fail.
        if (child->inherits("QQuickImageBase") && !child->property("source").toUrl().isEmpty()) {
            found.append(child);
        }
        collectPictures(child, found);
    }
}

struct PictureCase {
    const char* name;
    const char* view;
    QSize size;
    // May be empty, for a view that needs no model state.
    std::function<void(FakeCoreModel&)> setUp;
};

class Pictures : public QuickTest, public ::testing::WithParamInterface<PictureCase> {};

// Pictures are found from whichever folder of the module the view lives in.
TEST_P(Pictures, EveryPictureOfTheViewLoads) {
    const auto& row = GetParam();
    // Calling an empty std::function throws.
    if (row.setUp) {
        row.setUp(model);
    }
    auto* view = show(QString::fromLatin1(row.view), row.size);
    ASSERT_NE(view, nullptr);
    QList<QQuickItem*> pictures;
    ASSERT_TRUE(QuickHarness::waitFor([&] {
        // The search is repeated until something turns up, so each round starts afresh and keeps
        // no pointers from the round before. Requiring a picture also stops a view without one
        // from passing on an empty loop.
        pictures.clear();
        collectPictures(harness.window()->contentItem(), pictures);
        return !pictures.isEmpty();
    }));
    for (auto* picture : pictures) {
        const bool ready = QuickHarness::waitFor([&] {
            return picture->property("status").toInt() == 1; // Image.Ready
        });
        EXPECT_TRUE(ready) << qPrintable(picture->property("source").toString());
    }
}

// The two RootView rows differ in state: signed in and connected leads to the home mascot, ready
// without a session to the onboarding ones.
INSTANTIATE_TEST_SUITE_P(
    Views, Pictures,
    ::testing::Values(PictureCase{"HomeMascot",
                                  "RootView",
                                  {420, 640},
                                  [](FakeCoreModel& m) {
                                      m.signIn();
                                      m.updatePhase(Phase::connected);
                                  }},
                      PictureCase{"OnboardingMascots",
                                  "RootView",
                                  {420, 640},
                                  [](FakeCoreModel& m) {
                                      m.updateReady(true);
                                  }},
                      PictureCase{"SignInMascot", "SignInView", {420, 640}, {}},
                      PictureCase{"PanelMascot",
                                  "MenuBarView",
                                  {300, 0},
                                  [](FakeCoreModel& m) {
                                      m.signIn();
                                  }},
                      PictureCase{"AboutIcon", "AboutSettings", {520, 378}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovani::ui::testing
