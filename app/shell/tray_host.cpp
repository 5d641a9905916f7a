/*
 * Combines two independent signs of a tray, a D-Bus service and an X11 selection, into one flag.
 * The constructor subscribes to both and reads their present state; later changes go through
 * update(), which signals only when the combined answer differs.
 */
#include "app/shell/tray_host.h"

#include <QDBusConnectionInterface>

namespace tovani::ui {

QString TrayHost::watcherService() {
    return QStringLiteral("org.kde.StatusNotifierWatcher");
}

TrayHost::TrayHost(const QDBusConnection& bus, std::unique_ptr<TraySelection> selection,
                   QObject* parent)
    : QObject(parent), bus_(bus), selection_(std::move(selection)) {
    if (bus_.isConnected()) {
        watcher_.setConnection(bus_);
        watcher_.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
        watcher_.addWatchedService(watcherService());
        connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    watcherRegistered_ = !newOwner.isEmpty();
                    update();
                });
        // The watcher reports changes only, so the present state is asked for once, after
        // subscribing, to leave no gap.
        if (auto* bus = bus_.interface()) {
            watcherRegistered_ = bus->isServiceRegistered(watcherService()).value();
        }
    }
    if (selection_) {
        connect(selection_.get(), &TraySelection::ownerChanged, this, &TrayHost::update);
    }
    available_ = anyTray();
}

TrayHost::~TrayHost() = default;

bool TrayHost::anyTray() const {
    return watcherRegistered_ || (selection_ && selection_->owned());
}

void TrayHost::update() {
    const bool available = anyTray();
    // If one tray goes while the other stays, the answer remains true and nothing is emitted.
    if (available != available_) {
        available_ = available;
        emit availableChanged(available_);
    }
}

} // namespace tovani::ui
