#pragma once

#include <gtest/gtest.h>

#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"

namespace tovani::ui::testing {

// A Qt Quick test: a fake model, and a harness that shows views over it.
//   TEST_F(QuickTest, ...) { model.signIn(); auto* view = show("RootView"); ... }
class QuickTest : public ::testing::Test {
protected:
    QQuickItem* show(const QString& view, QSize size = {420, 640}) {
        auto* item = harness.show(view, size);
        EXPECT_NE(item, nullptr) << qPrintable(harness.errors());
        return item;
    }
    QQuickItem* find(const QString& objectName) const { return harness.find(objectName); }
    // The text of the item named `objectName`.
    QString textOf(const QString& objectName) const { return QuickHarness::text(find(objectName)); }
    bool shown(const QString& objectName) const { return QuickHarness::isShown(find(objectName)); }
    bool click(const QString& objectName) { return harness.click(find(objectName)); }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        harness.key(key, modifiers);
    }
    // Lets the operations the views started run.
    static void settle() { QuickHarness::settle(); }

    FakeCoreModel model;
    QuickHarness harness{model};
};

} // namespace tovani::ui::testing
