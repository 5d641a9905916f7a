/*
 * Looks up headers and query items by linear scan, where the first match wins; a field present but
 * empty gives an empty value, not nullopt.
 */
#include "dev/recorded_request.h"

namespace tovani::dev {

std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<QString> RecordedRequest::queryItem(QStringView name) const {
    for (const auto& [key, value] : query) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tovani::dev
