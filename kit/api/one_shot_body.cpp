/*
 * Serves a byte array front to back through QIODevice, with `read_` only moving forward, and
 * refuses writes.
 */
#include "kit/api/one_shot_body.h"

#include <algorithm>
#include <cstring>

namespace tovani::kit {

OneShotBody::OneShotBody(QByteArray data, QObject* parent)
    : QIODevice(parent), data_(std::move(data)) {
    open(QIODevice::ReadOnly);
}

qint64 OneShotBody::bytesAvailable() const {
    // Without the base class's count, bytes already moved into QIODevice's own buffer would be
    // missed.
    return data_.size() - read_ + QIODevice::bytesAvailable();
}

qint64 OneShotBody::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min(maxSize, data_.size() - read_);
    if (count > 0) {
        std::memcpy(data, data_.constData() + read_, size_t(count));
        read_ += count;
    }
    return count;
}

qint64 OneShotBody::writeData(const char*, qint64) {
    return -1;
}

} // namespace tovani::kit
