#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <functional>

namespace tovani::ui {

// Whether the desktop has a tray to hold an icon, kept up to date for the
// life of the app: a StatusNotifierWatcher on the session bus, watched as it
// comes and goes, or a tray Qt finds by itself (an XEmbed tray on X11), asked
// again at each change on the bus. Main thread only.
class TrayHost final : public QObject {
    Q_OBJECT
public:
    // The bus name a StatusNotifierItem host registers.
    static QString watcherService();

    // Another tray than a StatusNotifierWatcher.
    using Probe = std::function<bool()>;
    // Qt's own look for a tray, on X11 only: elsewhere Qt knows no tray but
    // the watcher, and asking before the watcher appeared would make Qt
    // remember its absence for good.
    static bool qtTrayOnX11();

    // Watches `bus` (a disconnected one: no watcher ever) and asks `otherTray`
    // (none: never another tray).
    explicit TrayHost(const QDBusConnection& bus, Probe otherTray = {}, QObject* parent = nullptr);

    bool available() const { return available_; }

signals:
    void availableChanged(bool available);

private:
    bool anyTray() const;
    void update();

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    Probe otherTray_;
    bool watcherRegistered_ = false;
    bool available_ = false;
};

} // namespace tovani::ui
