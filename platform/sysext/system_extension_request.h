#pragma once

#include <QString>

#include <memory>

#include "platform/sysext/system_extension_request_delegate.h"

namespace tovani::platform {

// A request to activate the extension with the given identifier. Its delegate
// is not owned and must outlive the request's answers (or be cleared).
class SystemExtensionRequest {
public:
    static std::shared_ptr<SystemExtensionRequest> activationRequest(const QString& identifier);

    QString identifier() const { return identifier_; }
    SystemExtensionRequestDelegate* delegate() const { return delegate_; }
    void setDelegate(SystemExtensionRequestDelegate* delegate) { delegate_ = delegate; }

private:
    explicit SystemExtensionRequest(QString identifier) : identifier_(std::move(identifier)) {}

    QString identifier_;
    SystemExtensionRequestDelegate* delegate_ = nullptr;
};

} // namespace tovani::platform
