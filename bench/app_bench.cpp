#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "app/shell/app_shell.h"
#include "app/shell/engine_setup.h"
#include "app/ui/testing/app_sandbox.h"
#include "app/ui/testing/quick_harness.h"

// The app as the user runs it, under the display the environment names (Xvfb
// for the figures): start-up to the main window's first frame with a saved
// sign-in, then the footprint of the connected, idle main window.
// TOVANI_BENCH_RENDERER=opengl measures Qt Quick's OpenGL renderer instead
// of the software one the app uses.

namespace {

using tovani::ui::Application;
using tovani::ui::testing::AppSandbox;
using tovani::ui::testing::QuickHarness;

// Made by main, so the provider programs it started end with it.
AppSandbox* shared = nullptr;

AppSandbox& sandbox() {
    static const bool signedIn = [] {
        // Sign in once, so every later app starts with the saved session.
        Application app(shared->options);
        app.start();
        QuickHarness::waitFor([&] { return app.core().ready(); }, 20000);
        return shared->signIn(app.core(), QStringLiteral("bench@example.com"));
    }();
    Q_UNUSED(signedIn);
    return *shared;
}

double residentMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
        }
    }
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_StartToFirstFrame(benchmark::State& state) {
    auto& box = sandbox();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        Application app(box.options);
        bool drawn = false;
        app.start();
        QObject::connect(app.shell().mainWindow(), &QQuickWindow::frameSwapped,
                         [&] { drawn = true; });
        QuickHarness::waitFor([&] { return drawn; }, 10000);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        QuickHarness::waitFor([&] { return app.core().ready(); }, 20000);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConnectedIdle(benchmark::State& state) {
    auto& box = sandbox();
    Application app(box.options);
    app.start();
    QuickHarness::waitFor([&] { return app.core().ready(); }, 20000);
    tovani::testing::runSync(app.core().connect(), std::chrono::seconds(40));
    QuickHarness::waitFor([] { return false; }, 2000);
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        // The window is shown and idle but for the mascot's bob.
        QuickHarness::waitFor([] { return false; }, 5000);
        cpu += cpuSeconds() - before;
        wall += double(timer.nsecsElapsed()) / 1e9;
    }
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["rss_mb"] = residentMegabytes();
    state.counters["connected"] = app.core().phase() == tovani::app_core::Phase::connected;
    app.shell().mainWindow()->close();
    const double before = cpuSeconds();
    QuickHarness::waitFor([] { return false; }, 5000);
    state.counters["hidden_cpu_percent"] = 100 * (cpuSeconds() - before) / 5;
}
BENCHMARK(BM_ConnectedIdle)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

Q_IMPORT_QML_PLUGIN(TovaniPlugin)

int main(int argc, char** argv) {
    tovani::ui::prepareQuick();
    if (qgetenv("TOVANI_BENCH_RENDERER") == "opengl") {
        QQuickWindow::setSceneGraphBackend(QString());
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
    QApplication application(argc, argv);
    AppSandbox box(QStringLiteral(TOVANI_TUNNEL_PROGRAM));
    shared = &box;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
