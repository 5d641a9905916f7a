/*
 * Gives the user text of a tunnel error: a system refusal keeps the words it came with, the other
 * kinds get a fixed localized sentence.
 */
#include "app-core/tunnel_error.h"

#include "app-core/localized_string.h"

namespace tovani::app_core {

QString TunnelError::localizedDescription() const {
    switch (kind_) {
    case Kind::start:
        return text_;
    case Kind::noManager:
        return localizedString(QStringLiteral("VPN configuration is unavailable."));
    case Kind::secureState:
        return localizedString(QStringLiteral("Unable to store VPN settings securely."));
    }
    return text_;
}

} // namespace tovani::app_core
