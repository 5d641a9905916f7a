#pragma once

#include <QNetworkInformation>
#include <QObject>

#include <functional>
#include <mutex>
#include <optional>

#include "kit/network/network_state.h"

namespace tovani::kit {

// Watches the machine's network through the system's network information and
// keeps the current NetworkState. Lives on the thread that creates it;
// `current()` may be read from any thread.
class NetworkMonitor final : public QObject {
    Q_OBJECT
public:
    // Starts watching at once. Without a network information backend the type
    // stays "unknown".
    NetworkMonitor();

    NetworkState current() const;

    // Called after each change, outside the lock, on the monitor's thread.
    void setOnChange(std::function<void(const NetworkState&)> onChange);

    // The network type of a path: its medium when the network is reachable,
    // "unknown" when it is not. A reachable network of unknown medium is "other".
    static QString pathType(QNetworkInformation::Reachability reachability,
                            QNetworkInformation::TransportMedium medium);

    // The state after a path of type `type` is seen, or nothing when it does not
    // change: an "other" path replaces only "unknown".
    static std::optional<NetworkState> transition(const NetworkState& current, const QString& type);

private:
    void pathChanged();

    mutable std::mutex lock_;
    NetworkState state_;
    std::function<void(const NetworkState&)> onChange_;
};

} // namespace tovani::kit
