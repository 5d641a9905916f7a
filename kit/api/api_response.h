#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace tovani::kit {

// Header fields by name. In an answer every name is lower case.
using HeaderFields = QMap<QString, QString>;

// The raw answer of one backend request.
struct APIResponse {
    // The HTTP status; -1 when no HTTP answer arrived.
    int status = -1;
    // The body as received; empty when there was none.
    QByteArray data;
    HeaderFields headers;

    bool operator==(const APIResponse&) const = default;
};

} // namespace tovani::kit
