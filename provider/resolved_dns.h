#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

namespace tovani::provider {

// The tunnel device's DNS through systemd-resolved over the system bus: the
// tunnel's resolver on the device, every domain routed to it ("~."), and the
// device as the default DNS route. Resolved forgets a link's settings when
// the link goes. A provider in a user namespace of its own leaves the host's
// resolver alone.
class ResolvedDns {
public:
    // Nothing when DNS now goes to `server` over the link, else why not (for
    // instance, resolved is not running).
    static std::optional<QString> apply(int interfaceIndex, const QHostAddress& server);
};

} // namespace tovani::provider
