/*
 * Gives each reason for refusing a configuration a fixed text; these are string literals, so the
 * returned pointer stays valid after the error object is gone.
 */
#include "kit/route/xray_config_error.h"

namespace tovani::kit {

const char* XrayConfigError::what() const noexcept {
    switch (m_kind) {
    case Kind::unsupportedConfig:
        return "unsupported VPN config";
    case Kind::incompleteConfig:
        return "incomplete server config";
    case Kind::incompleteReality:
        return "incomplete server key";
    case Kind::tlsRequiresXhttp:
        return "unsupported server transport";
    case Kind::incompleteTls:
        return "incomplete server name";
    case Kind::unsupportedSecurity:
        return "unsupported server security";
    }
    // Reached only by a value outside the cases above.
    return "unsupported VPN config";
}

} // namespace tovani::kit
