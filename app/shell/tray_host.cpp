#include "app/shell/tray_host.h"

#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace tovani::ui {

QString TrayHost::watcherService() {
    return QStringLiteral("org.kde.StatusNotifierWatcher");
}

bool TrayHost::qtTrayOnX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb") &&
           QSystemTrayIcon::isSystemTrayAvailable();
}

TrayHost::TrayHost(const QDBusConnection& bus, Probe otherTray, QObject* parent)
    : QObject(parent), bus_(bus), otherTray_(std::move(otherTray)) {
    if (bus_.isConnected()) {
        watcher_.setConnection(bus_);
        watcher_.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
        watcher_.addWatchedService(watcherService());
        connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    watcherRegistered_ = !newOwner.isEmpty();
                    update();
                });
        if (auto* bus = bus_.interface()) {
            watcherRegistered_ = bus->isServiceRegistered(watcherService()).value();
        }
    }
    available_ = anyTray();
}

bool TrayHost::anyTray() const {
    return watcherRegistered_ || (otherTray_ && otherTray_());
}

void TrayHost::update() {
    const bool available = anyTray();
    if (available != available_) {
        available_ = available;
        emit availableChanged(available_);
    }
}

} // namespace tovani::ui
