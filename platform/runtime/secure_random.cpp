/*
 * Fills a buffer from getrandom(), looping because one call may deliver less than asked.
 */
#include "platform/runtime/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace tovani::platform {

std::optional<QByteArray> secureRandomBytes(qsizetype count) {
    if (count < 0) {
        return std::nullopt;
    }
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        // After 256 of 300 bytes, the next call asks for the remaining 44 and writes them behind
        // the first 256.
        const auto got = getrandom(bytes.data() + filled, size_t(count - filled), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += got;
    }
    return bytes;
}

} // namespace tovani::platform
