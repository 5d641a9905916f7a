#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <memory>

#include "app/shell/tray_selection.h"

namespace tovani::ui {

// Whether the desktop has a tray to hold an icon, kept up to date for the
// life of the app: a StatusNotifierWatcher on the session bus, or an XEmbed
// tray owning the X11 system-tray selection, each watched as it comes and
// goes. Main thread only.
class TrayHost final : public QObject {
    Q_OBJECT
public:
    // The bus name a StatusNotifierItem host registers.
    static QString watcherService();

    // Watches `bus` (a disconnected one: no watcher ever) and `selection`
    // (none: never an XEmbed tray).
    explicit TrayHost(const QDBusConnection& bus, std::unique_ptr<TraySelection> selection = {},
                      QObject* parent = nullptr);
    ~TrayHost() override;

    bool available() const { return available_; }

signals:
    void availableChanged(bool available);

private:
    bool anyTray() const;
    void update();

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    std::unique_ptr<TraySelection> selection_;
    bool watcherRegistered_ = false;
    bool available_ = false;
};

} // namespace tovani::ui
