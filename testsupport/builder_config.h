#pragma once

#include <QFile>
#include <QString>

namespace tovani::testing {

// A configuration exactly as kit::XrayConfigBuilder writes it (its golden
// reality-over-tcp text), for the tunnel side's tests: the engine runs nothing
// else.
inline QString builderConfig() {
    QFile file(QStringLiteral(TOVANI_SOURCE_DIR "/kit/tests/golden/reality_tcp.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace tovani::testing
