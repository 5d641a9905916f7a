#pragma once

#include <QLatin1String>
#include <QString>

#include <optional>

#include "kit/account/keychain_operations.h"

namespace tovani::platform {
class Defaults;
}

namespace tovani::kit {

// Copies, once, what the earlier edition left (user-defaults keys beginning
// with "flutter." and secure-storage items of the service
// "flutter_secure_storage_service") into this edition's stores. Keeps a session
// and settings this edition already holds, verifies every keychain write by
// reading it back, and marks itself done only when nothing failed, so an
// interrupted import runs again. Never removes what the earlier edition left.
class FlutterMigration {
public:
    FlutterMigration() = delete;

    // The user-defaults Boolean set once an import completed.
    static constexpr QLatin1String completionKey{"tovani.migration.flutter.v1"};

    struct Report {
        // The device identifier item holds the imported identifier.
        bool deviceId = false;
        // The session item was written by this run and verified.
        bool session = false;
        // The streak counters were imported by this run.
        bool streak = false;
        // Nothing failed, and the completion flag was set.
        bool complete = false;
        // The completion flag was already set; nothing was done.
        bool skipped = false;

        bool operator==(const Report&) const = default;
    };

    // The import into the system keychain with the configured access group.
    static Report run(platform::Defaults& defaults);
    static Report migrate(platform::Defaults& defaults, const std::optional<QString>& accessGroup,
                          const KeychainOperations& operations);
};

} // namespace tovani::kit
