#pragma once

#include <QString>

namespace tovani::platform {

// The tunnel engine named by the TOVANI_ENGINE setting: an Xray-compatible
// program, or "simulate" for the built-in simulated engine of development
// runs and tests (it carries no traffic). Unset, it is the "xray" program
// found in PATH.
struct TunnelEngineSetting {
    enum class Kind { missing, simulate, program };

    Kind kind = Kind::missing;
    // The engine program's absolute path (kind program).
    QString program;
    // Why no engine is available (kind missing).
    QString problem;

    bool isAvailable() const { return kind != Kind::missing; }

    static TunnelEngineSetting fromEnvironment();
    // A value with a slash names a file; otherwise the program is looked up in
    // PATH; an empty value means "xray".
    static TunnelEngineSetting fromValue(const QString& value);
};

} // namespace tovani::platform
