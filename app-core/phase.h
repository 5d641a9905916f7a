#pragma once

#include <QObject>

namespace tovani::app_core {
Q_NAMESPACE

// The connection state shown everywhere: the connect button, the status texts,
// the tray icon.
enum class Phase {
    disconnected,
    connecting,
    connected,
    disconnecting,
};
Q_ENUM_NS(Phase)

} // namespace tovani::app_core
