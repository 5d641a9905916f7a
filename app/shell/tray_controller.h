#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

#include "app/ui/model/core_model.h"

namespace tovani::ui {

class AppShell;

// The tray icon: its symbol follows the phase, a left click toggles the
// panel, and its menu holds the Connection command, the main window, the
// settings and Quit.
class TrayController final : public QObject {
    Q_OBJECT
public:
    // `model` and `shell` must outlive the controller.
    TrayController(CoreModel& model, AppShell& shell, QObject* parent = nullptr);
    ~TrayController() override;

    // The icon's resource for a phase; connecting and disconnecting share one,
    // and so does a disconnected tunnel whose kill switch blocks the traffic.
    static QString iconPath(CoreModel::Phase phase, bool killSwitchHolds = false);

    QSystemTrayIcon& icon() { return icon_; }
    QAction& connectionAction() { return *connection_; }

private:
    void refresh();

    CoreModel& model_;
    AppShell& shell_;
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    QAction* connection_ = nullptr;
};

} // namespace tovani::ui
