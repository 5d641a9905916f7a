#pragma once

#include <QString>

#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/netext/linux/trusted_file.h"

namespace tovani::platform {

// The tunnel engine a provider runs. Started with raised privilege, the
// provider runs only the engine that the root-owned setting file of the
// privileged install names, opened once and checked. Otherwise the engine is
// named by the TOVANI_ENGINE setting: an Xray-compatible program, or
// "simulate" for the built-in simulated engine of development runs and tests
// (it carries no traffic); unset, the "xray" program found in PATH.
struct TunnelEngineSetting {
    enum class Kind { missing, simulate, program };

    Kind kind = Kind::missing;
    // The engine program's absolute path (kind program).
    QString program;
    // The checked engine file to run instead of the path (a privileged provider's).
    std::shared_ptr<const TrustedFile> trusted;
    // Why no engine is available (kind missing).
    QString problem;

    bool isAvailable() const { return kind != Kind::missing; }

    // The privileged setting when this process runs with raised privilege, else the environment's.
    static TunnelEngineSetting forThisProcess();
    // With `raisedPrivilege` the setting at `settingPath` (see
    // fromInstalledSetting), else the environment's.
    static TunnelEngineSetting forProcess(bool raisedPrivilege, const QString& settingPath,
                                          std::optional<uid_t> owner = std::nullopt);
    static TunnelEngineSetting fromEnvironment();
    // A value with a slash names a file; otherwise the program is looked up in
    // PATH; an empty value means "xray".
    static TunnelEngineSetting fromValue(const QString& value);
    // The engine that the setting file at `settingPath` names, both checked
    // as trusted files (`owner`: see TrustedFile::open); the engine must be a
    // compiled (ELF) program, never a script, as it gets network privilege.
    static TunnelEngineSetting fromInstalledSetting(const QString& settingPath,
                                                    std::optional<uid_t> owner = std::nullopt);
    // Where the privileged install puts its engine setting.
    static QString installedSettingPath();
};

} // namespace tovani::platform
