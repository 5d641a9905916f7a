#pragma once

#include <QByteArray>

#include <optional>

namespace tovani::platform {

// `count` bytes from the kernel's cryptographically secure generator; nothing
// when it cannot deliver them (the caller decides, never zero bytes).
std::optional<QByteArray> secureRandomBytes(qsizetype count);

} // namespace tovani::platform
