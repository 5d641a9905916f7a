/*
 * Decides which engine to run, by two routes that give the same type. With raised privilege the
 * path comes from the installed setting file, and both that file and the program must pass
 * TrustedFile::open() before the opened program is handed on in `trusted`. Otherwise the
 * environment's value picks the simulation, a named program or the default, and `trusted` stays
 * empty. A failure is no exception but kind missing, with the reason in `problem`.
 */
#include "platform/netext/linux/tunnel_engine_setting.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/provider_installation.h"

namespace tovani::platform {

namespace {

constexpr auto kVariable = "TOVANI_ENGINE";
const QString kSimulate = QStringLiteral("simulate");
const QString kDefaultProgram = QStringLiteral("xray");
// A path, with room to spare.
constexpr qsizetype kLongestSetting = 4096;
// How a compiled program, the only kind of engine given privilege, starts.
const QByteArray kElfMagic = QByteArrayLiteral("\x7f\x45\x4c\x46"); // 0x7f "ELF"

// Serves the installed route only: running the install step again would not mend a wrong value in
// the environment.
TunnelEngineSetting missing(const QString& why) {
    return {TunnelEngineSetting::Kind::missing,
            {},
            {},
            QStringLiteral("%1; install the privileged part again with: %2")
                .arg(why, ProviderInstallation::installCommand())};
}

} // namespace

QString TunnelEngineSetting::installedSettingPath() {
    return QStringLiteral(TOVANI_ENGINE_SETTING_FILE);
}

TunnelEngineSetting TunnelEngineSetting::forThisProcess() {
    return forProcess(runsWithRaisedPrivilege(), installedSettingPath());
}

TunnelEngineSetting TunnelEngineSetting::forProcess(bool raisedPrivilege,
                                                    const QString& settingPath,
                                                    std::optional<uid_t> owner) {
    // The raised branch does not consult TOVANI_ENGINE, so whoever starts the privileged provider
    // cannot choose its engine through that variable.
    return raisedPrivilege ? fromInstalledSetting(settingPath, owner) : fromEnvironment();
}

TunnelEngineSetting TunnelEngineSetting::fromInstalledSetting(const QString& settingPath,
                                                              std::optional<uid_t> owner) {
    auto opened = TrustedFile::open(settingPath, TrustedFile::Kind::data, owner);
    if (const auto* reason = std::get_if<QString>(&opened)) {
        return missing(QStringLiteral("The tunnel engine setting is not trusted: %1").arg(*reason));
    }
    const auto content = std::get<TrustedFile>(opened).read(kLongestSetting);
    // Trimming drops the line end, so "/opt/xray\n" gives "/opt/xray". A setting that is
    // unreadable or longer than kLongestSetting gives an empty path, which the next test refuses.
    const auto path = content ? QFile::decodeName(content->trimmed()) : QString();
    // A newline still inside after trimming means several lines; they are refused rather than the
    // first one taken.
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\n'))) {
        return missing(
            QStringLiteral("The tunnel engine setting %1 names no program by its full path")
                .arg(settingPath));
    }
    auto engine = TrustedFile::open(path, TrustedFile::Kind::program, owner);
    if (const auto* reason = std::get_if<QString>(&engine)) {
        return missing(
            QStringLiteral("The tunnel engine cannot be given network privilege: %1").arg(*reason));
    }
    // The capability goes on to whatever the kernel runs: for a script, its
    // interpreter, which reads the user's own files (site folders, startup
    // files) without the care of a program started with privilege.
    const auto start = std::get<TrustedFile>(engine).head(kElfMagic.size());
    // The ELF comparison below would refuse a script as well; this test comes first to give it a
    // message of its own.
    if (start.startsWith("#!")) {
        return missing(QStringLiteral("The tunnel engine %1 is a script; only a compiled program "
                                      "is run with network privilege")
                           .arg(path));
    }
    // A file shorter than the magic gives a shorter head, so it is unequal and refused too.
    if (start != kElfMagic) {
        return missing(QStringLiteral("The tunnel engine %1 is not a compiled (ELF) program; only "
                                      "one is run with network privilege")
                           .arg(path));
    }
    // Copies of the setting share the one opened file that was checked, so it is this file, not
    // whatever the path names later, that can be run.
    return {Kind::program,
            path,
            std::make_shared<const TrustedFile>(std::move(std::get<TrustedFile>(engine))),
            {}};
}

TunnelEngineSetting TunnelEngineSetting::fromEnvironment() {
    // An unset variable reads as an empty string, so unset and empty both lead to the default
    // program.
    return fromValue(qEnvironmentVariable(kVariable));
}

TunnelEngineSetting TunnelEngineSetting::fromValue(const QString& value) {
    const auto name = value.trimmed();
    if (name.isEmpty()) {
        const auto installed = QStandardPaths::findExecutable(kDefaultProgram);
        if (installed.isEmpty()) {
            return {Kind::missing,
                    {},
                    {},
                    QStringLiteral("No tunnel engine is installed: install Xray (an \"xray\" "
                                   "program on the PATH), or name an Xray-compatible program "
                                   "with TOVANI_ENGINE.")};
        }
        return {Kind::program, QFileInfo(installed).absoluteFilePath(), {}, {}};
    }
    // The match is exact: "Simulate" would be looked up as a program.
    if (name == kSimulate) {
        return {Kind::simulate, {}, {}, {}};
    }
    // "./xray" is taken from the current folder, "xray" is searched for in PATH. A search without
    // result gives an empty path, which the next test catches.
    const auto path = name.contains(QLatin1Char('/')) ? name : QStandardPaths::findExecutable(name);
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile() || !file.isExecutable()) {
        return {Kind::missing,
                {},
                {},
                QStringLiteral("The tunnel engine \"%1\" named by TOVANI_ENGINE is not an "
                               "executable program.")
                    .arg(name)};
    }
    // Made absolute so that a later change of the working folder does not alter which file is
    // meant.
    return {Kind::program, file.absoluteFilePath(), {}, {}};
}

} // namespace tovani::platform
