#pragma once

#include <QString>

#include <optional>

namespace tovani::platform {

// The application started at the user's login.
class LoginItem {
public:
    // Raw values as the system numbers them.
    enum class Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    virtual ~LoginItem() = default;

    virtual Status status() const = 0;
    // Each gives nothing on success, or the failure's description.
    virtual std::optional<QString> registerItem() = 0;
    virtual std::optional<QString> unregisterItem() = 0;
};

} // namespace tovani::platform
