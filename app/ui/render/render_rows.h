#pragma once

#include <QSize>
#include <QString>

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

} // namespace tovani::ui::render
