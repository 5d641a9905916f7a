/*
 * Turns Qt's reachability and transport signals into a network type and a change counter. Either
 * signal leads to pathChanged, which reads both properties afresh, names the type with pathType
 * and lets transition decide whether that is a change. The state is guarded by the lock, while the
 * callback runs after the lock is released.
 */
#include "kit/network/network_monitor.h"

#include <QLoggingCategory>

namespace tovani::kit {

namespace {

Q_LOGGING_CATEGORY(networkLog, "network")

constexpr int kGenerationMask = 0x7fffffff;

// Loads a backend that reports reachability. The default backend needs
// NetworkManager; choosing by feature also finds the others.
QNetworkInformation* networkInformation() {
    // Another part of the process may have loaded a backend already; that instance is then used as
    // it is.
    if (!QNetworkInformation::instance() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        qCInfo(networkLog) << "no network information backend; the network type stays unknown";
        return nullptr;
    }
    return QNetworkInformation::instance();
}

} // namespace

NetworkMonitor::NetworkMonitor() {
    if (auto* information = networkInformation()) {
        connect(information, &QNetworkInformation::reachabilityChanged, this,
                &NetworkMonitor::pathChanged);
        connect(information, &QNetworkInformation::transportMediumChanged, this,
                &NetworkMonitor::pathChanged);
        // Picks up the network that is already there, since the signals report only later changes.
        // No callback can be set yet, so the owner learns this first state from current().
        pathChanged();
    }
}

NetworkState NetworkMonitor::current() const {
    std::lock_guard guard(lock_);
    return state_;
}

void NetworkMonitor::setOnChange(std::function<void(const NetworkState&)> onChange) {
    // pathChanged reads `onChange_` without the lock, so it must be set on the monitor's thread.
    onChange_ = std::move(onChange);
}

QString NetworkMonitor::pathType(QNetworkInformation::Reachability reachability,
                                 QNetworkInformation::TransportMedium medium) {
    using Reachability = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;
    if (reachability != Reachability::Local && reachability != Reachability::Site &&
        reachability != Reachability::Online) {
        return QStringLiteral("unknown");
    }
    switch (medium) {
    case Medium::WiFi:
        return QStringLiteral("wifi");
    case Medium::Ethernet:
        return QStringLiteral("ethernet");
    case Medium::Cellular:
        return QStringLiteral("cellular");
    case Medium::Bluetooth:
    case Medium::Unknown:
        break;
    }
    return QStringLiteral("other");
}

// From "wifi" at generation 4, "ethernet" gives generation 5, while "other" or a second "wifi"
// gives nothing. A path that first drops to "unknown" may then become "other", which counts as two
// changes.
std::optional<NetworkState> NetworkMonitor::transition(const NetworkState& current,
                                                       const QString& type) {
    if (type == QLatin1String("other") && current.type != QLatin1String("unknown")) {
        return std::nullopt;
    }
    if (type == current.type) {
        return std::nullopt;
    }
    // The sum is made in 64 bits because 2147483647 + 1 would overflow an int; the mask then turns
    // it into 0.
    return NetworkState{type, int((qint64(current.generation) + 1) & kGenerationMask)};
}

void NetworkMonitor::pathChanged() {
    const auto* information = QNetworkInformation::instance();
    if (!information) {
        return;
    }
    const QString type = pathType(information->reachability(), information->transportMedium());
    NetworkState changed;
    {
        std::lock_guard guard(lock_);
        const auto next = transition(state_, type);
        if (!next) {
            return;
        }
        state_ = *next;
        // The copy lets the callback run unlocked. The mutex is not recursive, so a callback that
        // calls current() under the lock would deadlock.
        changed = state_;
    }
    if (onChange_) {
        onChange_(changed);
    }
}

} // namespace tovani::kit
