#pragma once

#include <QObject>

#include <memory>

#include "app/shell/tray_host.h"

namespace tovani::ui {

class AppShell;
class CoreModel;
class TrayController;

// The tray icon for as long as the desktop has a tray: made when a tray host
// appears, also long after start, and removed when it goes. Without a tray
// the app is as if it never had one: the main window, hidden when the tray
// went, is shown again, and closing it quits.
class TrayPresence final : public QObject {
    Q_OBJECT
public:
    // `model` and `shell` must outlive the presence.
    TrayPresence(CoreModel& model, AppShell& shell, std::unique_ptr<TrayHost> host,
                 QObject* parent = nullptr);
    ~TrayPresence() override;

    // Null while there is no tray.
    TrayController* tray() const { return tray_.get(); }

signals:
    // The icon came or went.
    void trayChanged();

private:
    void follow(bool available);

    CoreModel& model_;
    AppShell& shell_;
    std::unique_ptr<TrayHost> host_;
    std::unique_ptr<TrayController> tray_;
};

} // namespace tovani::ui
