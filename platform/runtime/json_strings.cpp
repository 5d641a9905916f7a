/*
 * Filters a JSON array down to its strings: ["a", 1, "b"] gives "a" and "b".
 */
#include "platform/runtime/json_strings.h"

#include <QJsonArray>

namespace tovani::platform {

QStringList jsonStrings(const QJsonValue& value) {
    QStringList texts;
    for (const auto& element : value.toArray()) {
        if (element.isString()) {
            texts.append(element.toString());
        }
    }
    return texts;
}

} // namespace tovani::platform
