#pragma once

#include <QString>

#include <optional>
#include <variant>

namespace tovani::app_core {

// What the backend did with the requested exit location.
struct ExitNotice {
    // Another location than the requested one was served.
    struct Fallback {
        QString requested;
        std::optional<QString> served;
        bool operator==(const Fallback&) const = default;
    };
    // The requested location is not honoured for now.
    struct RateLimited {
        bool operator==(const RateLimited&) const = default;
    };

    std::variant<Fallback, RateLimited> value;

    static ExitNotice fallback(QString requested, std::optional<QString> served) {
        return {Fallback{std::move(requested), std::move(served)}};
    }
    static ExitNotice rateLimited() { return {RateLimited{}}; }

    bool operator==(const ExitNotice&) const = default;
};

} // namespace tovani::app_core
