#pragma once

#include <QJsonValue>
#include <QStringList>

namespace tovani::platform {

// The string elements of a JSON array, in order; elements of other kinds are
// passed over, and a value that is not an array gives none.
QStringList jsonStrings(const QJsonValue& value);

} // namespace tovani::platform
