/*
 * Turns the text that names the tunnel engine into a setting: missing with a message for the user,
 * simulate, or program with an absolute path. fromEnvironment just fetches the variable and leaves
 * all decisions to fromValue.
 */
#include "platform/tunnel_engine_setting.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace tovani::platform {

namespace {

constexpr auto kVariable = "TOVANI_ENGINE";
const QString kSimulate = QStringLiteral("simulate");

} // namespace

TunnelEngineSetting TunnelEngineSetting::fromEnvironment() {
    return fromValue(qEnvironmentVariable(kVariable));
}

TunnelEngineSetting TunnelEngineSetting::fromValue(const QString& value) {
    const auto name = value.trimmed();
    // Trimming comes first, so an unset variable, an empty one and one of spaces all end here.
    if (name.isEmpty()) {
        return {Kind::missing,
                {},
                QStringLiteral("No tunnel engine is set: TOVANI_ENGINE must name an "
                               "Xray-compatible program (or \"simulate\" for the simulated "
                               "development engine).")};
    }
    if (name == kSimulate) {
        return {Kind::simulate, {}, {}};
    }
    // A value with a slash is taken as a path, and a bare name is searched for in PATH. The search
    // gives an empty path when it finds nothing, which the check below catches.
    const auto path = name.contains(QLatin1Char('/')) ? name : QStandardPaths::findExecutable(name);
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile() || !file.isExecutable()) {
        return {Kind::missing,
                {},
                QStringLiteral("The tunnel engine \"%1\" named by TOVANI_ENGINE is not an "
                               "executable program.")
                    .arg(name)};
    }
    // Made absolute so that a relative path still names the same file after a change of the
    // working directory.
    return {Kind::program, file.absoluteFilePath(), {}};
}

} // namespace tovani::platform
