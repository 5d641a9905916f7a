/*
 * Creates and destroys the tray controller as the host reports a tray or its loss. follow() does
 * all the work, called once for the starting state and then on each change.
 */
#include "app/shell/tray_presence.h"

#include "app/shell/app_shell.h"
#include "app/shell/tray_controller.h"

namespace tovani::ui {

TrayPresence::TrayPresence(CoreModel& model, AppShell& shell, std::unique_ptr<TrayHost> host,
                           QObject* parent)
    : QObject(parent), model_(model), shell_(shell), host_(std::move(host)) {
    connect(host_.get(), &TrayHost::availableChanged, this, &TrayPresence::follow);
    follow(host_->available());
}

TrayPresence::~TrayPresence() = default;

void TrayPresence::follow(bool available) {
    // Must precede the early return: a start without a tray changes nothing in tray_, yet closing
    // the main window has to quit.
    shell_.setQuitsWithMainWindow(!available);
    if (available == (tray_ != nullptr)) {
        return;
    }
    if (available) {
        tray_ = std::make_unique<TrayController>(model_, shell_);
    } else {
        tray_.reset();
        // Its panel belongs to the icon that went.
        if (auto* panel = shell_.panel()) {
            panel->close();
        }
        // Nothing else could bring a hidden window back.
        if (!shell_.isMainWindowVisible()) {
            shell_.showMainWindow();
        }
    }
    emit trayChanged();
}

} // namespace tovani::ui
