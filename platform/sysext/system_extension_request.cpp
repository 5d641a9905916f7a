/*
 * Creates activation requests under shared ownership; the private constructor rules out
 * std::make_shared, hence the plain new.
 */
#include "platform/sysext/system_extension_request.h"

namespace tovani::platform {

std::shared_ptr<SystemExtensionRequest>
SystemExtensionRequest::activationRequest(const QString& identifier) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(identifier));
}

} // namespace tovani::platform
