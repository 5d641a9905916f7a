#pragma once

#include <QString>

namespace tovani::platform {

class SystemExtensionRequest;

// Describes an installed or offered version of an extension.
struct SystemExtensionProperties {
    QString bundleIdentifier;
    QString bundleVersion;
    QString bundleShortVersion;
};

struct SystemExtensionError {
    // Raw values as the system numbers them.
    enum class Code : int { unknown = 1, extensionNotFound = 4, validationFailed = 9 };

    Code code = Code::unknown;
    QString localizedDescription;
};

enum class SystemExtensionReplacementAction : int { cancel = 0, replace = 1 };

// Raw values as the system numbers them.
enum class SystemExtensionRequestResult : int { completed = 0, willCompleteAfterReboot = 1 };

// Told how an activation request goes; every call comes on the main thread,
// after submitRequest() returned.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;

    // Another version is installed: answer whether to replace it.
    virtual SystemExtensionReplacementAction
    actionForReplacingExtension(SystemExtensionRequest& request,
                                const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& extension) = 0;
    // The user must approve the extension first; the request stays pending.
    virtual void requestNeedsUserApproval(SystemExtensionRequest& request) = 0;
    virtual void requestDidFinishWithResult(SystemExtensionRequest& request,
                                            SystemExtensionRequestResult result) = 0;
    virtual void requestDidFailWithError(SystemExtensionRequest& request,
                                         const SystemExtensionError& error) = 0;
};

} // namespace tovani::platform
