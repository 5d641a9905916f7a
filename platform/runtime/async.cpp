/*
 * Runs QCoro tasks nobody awaits, by wrapping each in a coroutine that logs what it throws.
 */
#include <QTimer>
#include <exception>

#include "platform/runtime/async.h"

Q_LOGGING_CATEGORY(lcAsync, "tovani.async")

namespace tovani::platform {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        qCWarning(lcAsync) << "background task failed:" << error.what();
    } catch (...) {
        qCWarning(lcAsync) << "background task failed";
    }
}

} // namespace

void spawn(QCoro::Task<> task) {
    guarded(std::move(task));
}

void spawnLater(QObject* context, std::function<QCoro::Task<>()> start) {
    // The timer is bound to `context`, so nothing starts if that object is destroyed before the
    // event loop gets here.
    QTimer::singleShot(0, context, [start = std::move(start)] { spawn(start()); });
}

} // namespace tovani::platform
