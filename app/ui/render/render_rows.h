#pragma once

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <vector>

#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"

namespace tovani::ui::render {

// One screen state to picture: `view` of the module in a `size` window over
// a fake model that `setUp` puts into the state, and what `act` does in the
// shown view (focus a control, say). Written as <name>-light.png and
// <name>-dark.png.
struct RenderRow {
    QString name;
    QString view;
    QSize size;
    std::function<void(testing::FakeCoreModel&)> setUp;
    std::function<void(testing::QuickHarness&)> act = {};
};

// Every row of the program. A file adds its own with
//   static const RenderRows rows{{"home-connected", "RootView", {420, 640}, [](auto& m) {...}}};
class RenderRows {
public:
    RenderRows(std::initializer_list<RenderRow> rows);
    static std::vector<RenderRow>& all();
};

// Runs `step` on the shown view's object of type T (named `name`, if given)
// once the view is up.
template <typename T>
void afterShow(std::function<void(T&)> step, int delayMs = 0, const QString& name = {}) {
    QTimer::singleShot(delayMs, [step, name] {
        for (auto* shown : QGuiApplication::topLevelWindows()) {
            auto* quick = qobject_cast<QQuickWindow*>(shown);
            if (!quick) {
                continue;
            }
            for (auto* item : quick->contentItem()->childItems()) {
                if (auto* object = item->findChild<T*>(name)) {
                    step(*object);
                    return;
                }
            }
        }
    });
}

} // namespace tovani::ui::render
