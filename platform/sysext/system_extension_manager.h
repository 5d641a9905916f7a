#pragma once

#include <QObject>

#include <memory>

#include "platform/sysext/system_extension_request.h"

namespace tovani::platform {

// Takes extension requests and answers them through their delegates, later,
// on the main thread; an answer whose manager is gone is dropped.
class SystemExtensionManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

} // namespace tovani::platform
