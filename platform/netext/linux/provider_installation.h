#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tovani::platform {

// Where the tunnel provider program is, and whether it holds the network
// privilege it needs to run a real engine. The app carries the provider
// beside itself; one approved install step copies it to a folder only root
// can change and gives the copy CAP_NET_ADMIN as a file capability, so the
// provider's network privilege never rests on a file the user can write, and
// only the approving user can run the copy.
struct ProviderInstallation {
    // The provider beside the app.
    QString bundledProgram;
    // The privileged copy.
    QString installedProgram;

    // The app's own: beside the running program, and the fixed installed copy.
    static ProviderInstallation standard();
    static QString standardInstalledProgram();

    // Why the installed copy cannot run a real engine, or nothing when it can.
    std::optional<QString> installedProblem() const;
    // Whether the installed copy is ready and holds the same program as the bundled one.
    bool isCurrent() const;
    // The program to run: the installed copy when it is ready, else the bundled one.
    QString programToRun() const;
    // The argument list, for the bundled program run as root, of the install step.
    static QStringList installArguments();
    // Run as root through pkexec: copies the running program to `destination`
    // (root's, in the approving user's group, mode 0750) and grants it the
    // capability. Nothing when it worked, else why not.
    static std::optional<QString> installRunningProgram(const QString& destination);
};

} // namespace tovani::platform
