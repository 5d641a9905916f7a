#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>

#include <algorithm>

#include "app/ui/style/palette.h"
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
    // How far the drawn edge of `panel` stands out of what lies 4 px beyond it, at height `y`
    // of the scene, on its left or right side: the best contrast ratio of the pixels on the
    // edge's line and either side of it.
    double edgeContrast(const QImage& picture, const QQuickItem& panel, qreal y, bool left) const {
        const qreal scale = picture.devicePixelRatio();
        const QRectF rect = panel.mapRectToScene(QRectF(0, 0, panel.width(), panel.height()));
        const qreal edge = left ? rect.left() : rect.right() - 1;
        const qreal outward = left ? -1 : 1;
        const auto at = [&](qreal x) {
            return picture.pixelColor(QPointF(x * scale, y * scale).toPoint());
        };
        const QColor backdrop = at(edge + 4 * outward);
        double best = 1;
        for (const qreal x : {edge - 1, edge, edge + 1}) {
            best = std::max(best, Palette::contrastRatio(at(x), backdrop));
        }
        return best;
    }

    FakeCoreModel model;
    QuickHarness harness{model};
};

} // namespace tovani::ui::testing
