/*
 * Decides which provider program a tunnel runs with and explains, in words for the user, what
 * stands in the way. Two candidates exist: one beside the running program and one at a path fixed
 * at build time, and choose picks by engine and privilege. Only the installed one goes through
 * installedProblem, which checks the file itself. The lock's folder is a separate question,
 * answered by ownerFolderProblem for the program chosen.
 */
#include "platform/netext/linux/provider_installation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/trusted_file.h"

namespace tovani::platform {

namespace {

const QString kProgramName = QStringLiteral("tovani-tunnel");

} // namespace

ProviderInstallation ProviderInstallation::standard() {
    return {QDir(QCoreApplication::applicationDirPath()).filePath(kProgramName),
            QStringLiteral(TOVANI_PRIVILEGED_PROVIDER)};
}

// The environment may name another folder only when the process has no more privilege than its
// caller; otherwise the built-in path holds. An empty variable counts as unset.
QString ProviderInstallation::networkOwnerFolder() {
    if (!runsWithRaisedPrivilege()) {
        if (auto chosen = qEnvironmentVariable("TOVANI_NETWORK_OWNER_FOLDER"); !chosen.isEmpty()) {
            return chosen;
        }
    }
    return QStringLiteral(TOVANI_NETWORK_OWNER_FOLDER);
}

QString ProviderInstallation::installCommand() {
    return QStringLiteral("sudo cmake --install %1 --component privileged")
        .arg(QStringLiteral(TOVANI_BUILD_FOLDER));
}

QString ProviderInstallation::administratorCleanUpCommand() {
    return QStringLiteral("sudo %1 --clean-up --all-users").arg(standard().installedProgram);
}

std::optional<QString> ProviderInstallation::ownerFolderProblem(const QString& program,
                                                                const TunnelEngineSetting& engine) {
    // The provider takes the lock only for a real engine: in the owner folder
    // when the installed provider runs with its raised privilege, when this
    // process holds the host's network privilege itself, or when the folder
    // is named for this process's providers; else in the user's runtime folder.
    const bool installed = program == standard().installedProgram;
    const bool machineWide =
        installed || (engine.kind == TunnelEngineSetting::Kind::program &&
                      ((processHasNetworkPrivilege() && inInitialUserNamespace()) ||
                       !qEnvironmentVariable("TOVANI_NETWORK_OWNER_FOLDER").isEmpty()));
    // The installed provider runs with raised privilege and ignores the variable, so its built-in
    // folder is checked even when this process has another one set. Other providers are checked
    // against the folder this process would use.
    const auto folder =
        installed ? QStringLiteral(TOVANI_NETWORK_OWNER_FOLDER) : networkOwnerFolder();
    // A provider whose lock is not machine-wide needs no such folder, so its absence is no problem
    // then. A plain file at that path counts as missing.
    if (!machineWide || QFileInfo(folder).isDir()) {
        return std::nullopt;
    }
    // One arg call fills all three places together, so a percent sign inside a path is not taken
    // for a placeholder.
    return QStringLiteral("The folder of the tunnel's lock, %1, is missing: it is made at every "
                          "start of the computer by systemd-tmpfiles, and a start without it "
                          "leaves it missing. An administrator makes it with: sudo "
                          "systemd-tmpfiles --create %2 (or, without systemd-tmpfiles, by "
                          "installing the privileged part again: %3)")
        .arg(folder, QStringLiteral(TOVANI_TMPFILES_FILE), installCommand());
}

QString ProviderInstallation::group() {
    return QStringLiteral("tovani");
}

bool ProviderInstallation::inBuildFolder(const QString& program) {
    // Both paths are resolved through symbolic links, and a missing one becomes empty. An empty
    // folder must be refused, or the prefix would be "/" and match every absolute path. The added
    // slash keeps neighbours out: with /src/build, /src/build/tovani-tunnel matches but
    // /src/build2/tovani-tunnel does not.
    const auto folder = QFileInfo(QStringLiteral(TOVANI_BUILD_FOLDER)).canonicalFilePath();
    const auto path = QFileInfo(program).canonicalFilePath();
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

// The order matters, as the first failure chooses the advice: a missing file, then a user without
// the right to run it, then an untrusted file, then one without the capability. Asking about the
// right to run before opening gives a user outside the group that advice rather than a reinstall.
std::optional<QString> ProviderInstallation::installedProblem() const {
    if (!QFileInfo::exists(installedProgram)) {
        return QStringLiteral("The tunnel's privileged part is not installed (%1). An "
                              "administrator installs it once with: %2")
            .arg(installedProgram, installCommand());
    }
    if (!QFileInfo(installedProgram).isExecutable()) {
        return QStringLiteral("Your user may not run the tunnel's privileged part %1: ask an "
                              "administrator to add you to the group \"%2\" (sudo usermod -aG %2 "
                              "%3), then log in again.")
            .arg(installedProgram, group(), qEnvironmentVariable("USER", QStringLiteral("USER")));
    }
    auto opened = TrustedFile::open(installedProgram, TrustedFile::Kind::program);
    if (const auto* reason = std::get_if<QString>(&opened)) {
        return QStringLiteral("The tunnel's privileged part cannot be trusted (%1); install it "
                              "again with: %2")
            .arg(*reason, installCommand());
    }
    // The variant holds the open file here, since a reason has already returned. Its descriptor is
    // asked, not the path, so the capability belongs to the file just checked.
    if (!fileGrantsNetworkPrivilege(std::get<TrustedFile>(opened).descriptor())) {
        return QStringLiteral("The tunnel's privileged part %1 holds no network privilege; install "
                              "it again with: %2")
            .arg(installedProgram, installCommand());
    }
    return std::nullopt;
}

ProviderInstallation::Choice ProviderInstallation::choose(const TunnelEngineSetting& engine,
                                                          bool privileged) const {
    // Tested before privilege: a simulated engine uses the bundled program whoever runs it, and
    // needs nothing installed.
    if (engine.kind == TunnelEngineSetting::Kind::simulate) {
        return {bundledProgram, std::nullopt};
    }
    if (privileged) {
        if (engine.isAvailable()) {
            return {bundledProgram, std::nullopt};
        }
        // Root, say: the privileged part and its engine setting are not what
        // is missing, so the install command would not help.
        return {bundledProgram,
                QStringLiteral("Tovani holds network privilege itself (it runs as root), so its "
                               "tunnel runs without the privileged part, with the engine that "
                               "TOVANI_ENGINE names or the \"xray\" program on the PATH. %1")
                    .arg(engine.problem)};
    }
    // The path is returned even when there is a problem, so the second value must be looked at
    // before the program is started.
    return {installedProgram, installedProblem()};
}

} // namespace tovani::platform
