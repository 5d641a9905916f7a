#include <QDateTime>

#include "app/ui/render/render_rows.h"

namespace {

using tovani::app_core::AppAlert;
using tovani::app_core::Phase;
using tovani::kit::GeoInfo;
using tovani::ui::render::RenderRows;
using tovani::ui::testing::FakeCoreModel;

const QSize window{420, 640};

const RenderRows shellRows{
    {QStringLiteral("root-progress"), QStringLiteral("RootView"), window, {}},
    {QStringLiteral("root-onboarding"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.updateReady(true);
     }},
    {QStringLiteral("home-disconnected"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.signIn();
         m.updateHomeGeo(GeoInfo{"203.0.113.7", "Berlin", "Germany", "DE"});
     }},
    {QStringLiteral("alert-device-limit"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.signIn();
         m.setAlert(AppAlert::deviceLimit(3));
     }},
};

} // namespace
