#include "platform/runtime/quiet_categories.h"

#include <QByteArrayList>
#include <QLoggingCategory>

#include <mutex>

namespace tovani::platform {

namespace {

std::mutex mutex;
QByteArrayList prefixes;
QLoggingCategory::CategoryFilter previousFilter = nullptr;
bool installed = false;

// Runs after the rules, on every category as it is made and again whenever the rules change.
void quietFilter(QLoggingCategory* category) {
    if (previousFilter) {
        previousFilter(category);
    }
    const QByteArrayView name(category->categoryName());
    const std::lock_guard lock(mutex);
    for (const auto& prefix : prefixes) {
        if (name.startsWith(prefix)) {
            category->setEnabled(QtDebugMsg, false);
            category->setEnabled(QtInfoMsg, false);
        }
    }
}

} // namespace

void keepDebugOff(const QByteArray& prefix) {
    {
        const std::lock_guard lock(mutex);
        if (prefixes.contains(prefix)) {
            return;
        }
        prefixes.append(prefix);
    }
    // Installing runs the filter on every category made so far.
    const auto before = QLoggingCategory::installFilter(quietFilter);
    if (!installed) {
        previousFilter = before;
        installed = true;
    } else if (before != quietFilter) {
        // A filter installed since then calls this one in turn: it goes back on top.
        QLoggingCategory::installFilter(before);
    }
}

} // namespace tovani::platform
