#pragma once

#include <QString>

namespace tovani::platform {

// A failure of the VPN preferences or of a VPN connection.
struct NetextError {
    enum class Code {
        // The configuration lacks what a tunnel needs (a tunnel provider protocol).
        configurationInvalid,
        configurationDisabled,
        // The configuration is not (or no longer) in the preferences.
        configurationStale,
        // The preferences could not be read or written.
        configurationReadWriteFailed,
        // The tunnel provider could not be started or reached.
        connectionFailed,
        // The provider refused or could not take a message or start options.
        messageRefused,
    };

    Code code = Code::configurationInvalid;
    QString localizedDescription;
};

} // namespace tovani::platform
