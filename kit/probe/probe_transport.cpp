/*
 * Finds a header by walking the list in order; a present but empty value differs from an absent
 * one.
 */
#include "kit/probe/probe_transport.h"

namespace tovani::kit {

std::optional<QByteArray> ProbeResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tovani::kit
