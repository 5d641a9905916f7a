#pragma once

#include <QByteArray>

namespace tovani::platform {

// Keeps the debug and info messages of every logging category whose name
// starts with `prefix` off, whatever the logging rules say (QT_LOGGING_RULES
// "*=true" included): for a library whose debug lines carry what must never
// reach a log, such as a request's address or its headers. Its warnings stay.
void keepDebugOff(const QByteArray& prefix);

} // namespace tovani::platform
