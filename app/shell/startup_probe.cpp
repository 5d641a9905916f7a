/*
 * Appends time-stamped stage names to a file that an environment variable names, and does nothing
 * when it is unset or empty. The two observers check the variable once, when called, and connect
 * to their object's signal only if it is set; both then write through recordStartupStage().
 */
#include "app/shell/startup_probe.h"

#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app-core/app_core_model.h"

namespace tovani::ui {

namespace {

constexpr auto kProbeVariable = "TOVANI_STARTUP_PROBE";

bool probing() {
    return !qEnvironmentVariableIsEmpty(kProbeVariable);
}

} // namespace

void recordStartupStage(const char* stage) {
    // Read without Qt: the first stage comes before the application object.
    const char* path = std::getenv(kProbeVariable);
    if (!path || !*path) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Opened and closed on each call, so a line is flushed before the next stage begins.
    const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "a"), &std::fclose);
    if (file) {
        std::fprintf(file.get(), "%s %lld\n", stage,
                     static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    }
}

void recordFirstFrame(QQuickWindow& window) {
    if (!probing()) {
        return;
    }
    // The handler needs its own connection to end it after one frame, but connect() returns that
    // only afterwards; hence the shared holder.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [connection] {
        recordStartupStage("first-frame");
        QObject::disconnect(*connection);
    });
}

void recordConnected(app_core::AppCoreModel& core) {
    if (!probing()) {
        return;
    }
    QObject::connect(&core, &app_core::AppCoreModel::phaseChanged, &core, [&core] {
        if (core.phase() == app_core::Phase::connected) {
            recordStartupStage("connected");
        }
    });
}

} // namespace tovani::ui
