#pragma once

#include <QString>

#include <optional>

#include "platform/netext/linux/tunnel_engine_setting.h"

namespace tovani::platform {

// Where the tunnel provider program is, and which one a tunnel runs. The app
// carries an unprivileged provider beside itself. The privileged part is put
// in place by a root install step of its own (`installCommand()`): the
// provider in a root-owned folder, root's and group "tovani"'s (mode 0750),
// with CAP_NET_ADMIN as a file capability, and a root-owned setting naming
// the engine it runs. The app never copies itself into a privileged place.
struct ProviderInstallation {
    // The provider beside the app.
    QString bundledProgram;
    // The privileged provider.
    QString installedProgram;

    // The program a tunnel start runs, and why it cannot run a tunnel, if so.
    struct Choice {
        QString program;
        std::optional<QString> problem;
    };

    // The app's own: beside the running program, and the installed privileged provider.
    static ProviderInstallation standard();
    // The command, run as root, that installs the privileged part of this build.
    static QString installCommand();
    // The command, run as root, that removes what ended tunnels of every user
    // left, kill switches included.
    static QString administratorCleanUpCommand();
    // The machine-wide folder of the tunnel's owner lock, which the install
    // step makes (root's, group "tovani", mode 0750). Outside raised
    // privilege TOVANI_NETWORK_OWNER_FOLDER names another (tests).
    static QString networkOwnerFolder();
    // Why `program`, run with `engine` by this process, cannot take the
    // machine-wide owner lock: its folder is missing, as after a restart where
    // nothing made it again; names the command that makes it. Nothing when it
    // can, or when that run takes no such lock.
    static std::optional<QString> ownerFolderProblem(const QString& program,
                                                     const TunnelEngineSetting& engine);
    // The group whose members may run the privileged provider.
    static QString group();
    // Whether `program` lies in this build's own folder, as in a trial run
    // before any install.
    static bool inBuildFolder(const QString& program);

    // Why the privileged provider cannot run a real engine for this user, or nothing when it can.
    std::optional<QString> installedProblem() const;
    // The simulated engine, and a process holding network privilege itself
    // (root, or a namespace of its own), run the bundled provider with
    // `engine`, and without one are told so, not sent to the install step;
    // everyone else runs the privileged one, whose engine is its own setting's.
    Choice choose(const TunnelEngineSetting& engine, bool privileged) const;
};

} // namespace tovani::platform
