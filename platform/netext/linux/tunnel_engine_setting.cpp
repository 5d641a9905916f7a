#include "platform/netext/linux/tunnel_engine_setting.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace tovani::platform {

namespace {

constexpr auto kVariable = "TOVANI_ENGINE";
const QString kSimulate = QStringLiteral("simulate");
const QString kDefaultProgram = QStringLiteral("xray");

} // namespace

TunnelEngineSetting TunnelEngineSetting::fromEnvironment() {
    return fromValue(qEnvironmentVariable(kVariable));
}

TunnelEngineSetting TunnelEngineSetting::fromValue(const QString& value) {
    const auto name = value.trimmed();
    if (name.isEmpty()) {
        const auto installed = QStandardPaths::findExecutable(kDefaultProgram);
        if (installed.isEmpty()) {
            return {Kind::missing,
                    {},
                    QStringLiteral("No tunnel engine is installed: install Xray (an \"xray\" "
                                   "program on the PATH), or name an Xray-compatible program "
                                   "with TOVANI_ENGINE.")};
        }
        return {Kind::program, QFileInfo(installed).absoluteFilePath(), {}};
    }
    if (name == kSimulate) {
        return {Kind::simulate, {}, {}};
    }
    const auto path = name.contains(QLatin1Char('/')) ? name : QStandardPaths::findExecutable(name);
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile() || !file.isExecutable()) {
        return {Kind::missing,
                {},
                QStringLiteral("The tunnel engine \"%1\" named by TOVANI_ENGINE is not an "
                               "executable program.")
                    .arg(name)};
    }
    return {Kind::program, file.absoluteFilePath(), {}};
}

} // namespace tovani::platform
