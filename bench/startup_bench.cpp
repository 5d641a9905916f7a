#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <unistd.h>

#include "app/shell/app_shell.h"
#include "app/shell/application.h"
#include "app/shell/engine_setup.h"
#include "app/ui/testing/quick_harness.h"
#include "kit/api/api_client.h"
#include "testsupport/run_sync.h"

// The real `tovani` program, started cold as a user starts it, with a saved
// sign-in in a temporary home and the keychain of the session bus, against
// the development backend in a process of its own: time from starting the
// program to its main window's first frame, then the connected app's memory
// and its CPU with the window shown and hidden. Run it under a display and a
// secret service:
//   xvfb-run -a ./scripts/with-keyring.sh build-bench/bench/tovani_startup_bench
// TOVANI_STARTUP_BENCH_PROGRAM names another build of the program to time.

namespace {

using namespace std::chrono_literals;
using tovani::ui::testing::QuickHarness;

constexpr auto kEmail = "startup@example.com";
constexpr auto kEmailCode = "123456";
// How long the shown or hidden app is watched for its CPU.
constexpr auto kIdleWindow = 10s;

QTemporaryDir* home = nullptr;
QProcess* backend = nullptr;

qint64 monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The stages the program recorded, by name: the first time of each.
std::map<QByteArray, qint64> stages(const QString& path) {
    std::map<QByteArray, qint64> result;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        for (const auto& line : file.readAll().split('\n')) {
            const auto fields = line.split(' ');
            if (fields.size() == 2) {
                result.emplace(fields[0], fields[1].toLongLong());
            }
        }
    }
    return result;
}

// The program to start: `tovani` unless TOVANI_STARTUP_BENCH_PROGRAM names
// another build of it to compare.
QString program() {
    const QString other = qEnvironmentVariable("TOVANI_STARTUP_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(TOVANI_APP_PROGRAM) : other;
}

// The real program with the probe writing to `probe`.
class RunningApp {
public:
    explicit RunningApp(const QString& probe) : probe_(probe) {
        QFile::remove(probe);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVANI_STARTUP_PROBE"), probe);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        started_ = monotonicNanoseconds();
        process_.start(program(), QStringList());
    }

    ~RunningApp() {
        process_.terminate();
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Milliseconds from the start to `stage`, once the program recorded it.
    std::optional<double> waitForStage(const QByteArray& stage, std::chrono::milliseconds timeout) {
        std::optional<double> result;
        QuickHarness::waitFor(
            [&] {
                const auto recorded = stages(probe_);
                if (auto found = recorded.find(stage); found != recorded.end()) {
                    result = double(found->second - started_) / 1e6;
                }
                return result.has_value() || process_.state() == QProcess::NotRunning;
            },
            int(timeout.count()));
        return result;
    }

    std::optional<double> stage(const QByteArray& name) const {
        const auto recorded = stages(probe_);
        const auto found = recorded.find(name);
        if (found == recorded.end()) {
            return std::nullopt;
        }
        return double(found->second - started_) / 1e6;
    }

    qint64 pid() const { return process_.processId(); }

private:
    QString probe_;
    QProcess process_;
    qint64 started_ = 0;
};

QByteArray procFile(qint64 pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A "Name:   value kB" field of a /proc status-like file, in megabytes.
double megabytesField(const QByteArray& text, const QByteArray& field) {
    for (const auto& line : text.split('\n')) {
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble() / 1024;
        }
    }
    return 0;
}

// User and system CPU time of `pid`, all threads, in seconds.
double cpuSeconds(qint64 pid) {
    const auto stat = procFile(pid, "stat");
    // Fields after the command, which sits in parentheses and may hold spaces.
    const auto fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Times any thread of `pid` gave up the CPU to wait: its wake-ups.
qint64 wakeUps(qint64 pid) {
    qint64 total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const auto& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const auto& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:")) {
                total += line.mid(24).trimmed().toLongLong();
            }
        }
    }
    return total;
}

struct IdleFigures {
    double cpuPercent = 0;
    double wakeUpsPerSecond = 0;
};

IdleFigures watchIdle(qint64 pid) {
    const double cpu = cpuSeconds(pid);
    const qint64 wakes = wakeUps(pid);
    QuickHarness::waitFor([] { return false; },
                          int(std::chrono::milliseconds(kIdleWindow).count()));
    const double seconds = std::chrono::duration<double>(kIdleWindow).count();
    return {100 * (cpuSeconds(pid) - cpu) / seconds, double(wakeUps(pid) - wakes) / seconds};
}

// Asks the top-level windows of `pid` to close, as a window manager's close button does.
bool closeWindows(qint64 pid) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const auto atom = [connection](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    int closed = 0;
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* property = xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            const bool ours =
                property && xcb_get_property_value_length(property) == 4 &&
                *static_cast<uint32_t*>(xcb_get_property_value(property)) == uint32_t(pid);
            free(property);
            if (!ours) {
                continue;
            }
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = children[i];
            event.type = protocols;
            event.data.data32[0] = deleteWindow;
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(connection, 0, children[i], XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&event));
            ++closed;
        }
        free(tree);
    }
    xcb_flush(connection);
    xcb_disconnect(connection);
    return closed > 0;
}

// What the in-process app needs to act for the user: the real defaults but
// for the provider program beside `tovani` and an extension taken as approved.
tovani::ui::ApplicationOptions userOptions() {
    tovani::ui::ApplicationOptions options;
    options.vpn.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
    options.activateSystemExtension = []() -> QCoro::Task<bool> {
        co_return true;
    };
    options.tray = false;
    return options;
}

// Signs in through the app's own stores, as the user did on an earlier run.
bool saveSignIn() {
    using tovani::testing::runSync;
    tovani::ui::Application app(userOptions());
    app.start();
    QuickHarness::waitFor([&] { return app.core().ready(); }, 20'000);
    auto& api = tovani::kit::APIClient::shared();
    const auto device = runSync(app.core().awaitDevice());
    if (!device) {
        return false;
    }
    const auto started = runSync(api.startEmailSignIn(QString::fromLatin1(kEmail)));
    const auto outcome =
        runSync(api.verifyEmailCode(QString::fromLatin1(kEmail), QString::fromLatin1(kEmailCode),
                                    device->id, device->name, false));
    if (!started || *started || !outcome ||
        !std::holds_alternative<tovani::kit::AuthResult>(*outcome)) {
        return false;
    }
    return runSync(app.core().completeSignIn(std::get<tovani::kit::AuthResult>(*outcome),
                                             QStringLiteral("email")),
                   20s) &&
           app.core().isSignedIn();
}

// Connects or disconnects as the user did on an earlier run; the tunnel
// stays as it is when the app quits.
bool setConnected(bool connected) {
    using tovani::testing::runSync;
    tovani::ui::Application app(userOptions());
    app.start();
    QuickHarness::waitFor([&] { return app.core().ready(); }, 20'000);
    runSync(connected ? app.core().connect() : app.core().disconnect(), 40s);
    return (app.core().phase() == tovani::app_core::Phase::connected) == connected;
}

QString probePath() {
    return home->filePath(QStringLiteral("probe"));
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
    std::map<QByteArray, double> stageTotals;
    for (auto _ : state) {
        RunningApp app(probePath());
        const auto frame = app.waitForStage("first-frame", 20s);
        if (!frame) {
            state.SkipWithError("the main window showed no frame");
            return;
        }
        state.SetIterationTime(*frame / 1000);
        for (const char* name : {"main", "qt", "model"}) {
            stageTotals[name] += app.stage(name).value_or(0);
        }
    }
    // Where the time went: the mean time of each stage since the start.
    for (const auto& [name, total] : stageTotals) {
        state.counters[std::string("to_") + name.constData() + "_ms"] =
            total / double(state.iterations());
    }
}
BENCHMARK(BM_ColdStartToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                            return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });

void BM_ConnectedFootprint(benchmark::State& state) {
    if (!setConnected(true)) {
        state.SkipWithError("could not connect");
        return;
    }
    // Without a tray host, closing the window quits the app: a stand-in host keeps it
    // running in the tray for the hidden figures.
    auto bus = QDBusConnection::sessionBus();
    const auto trayHost = QStringLiteral("org.kde.StatusNotifierWatcher");
    const bool standInTray = bus.registerService(trayHost);
    for (auto _ : state) {
        RunningApp app(probePath());
        if (!app.waitForStage("first-frame", 20s)) {
            state.SkipWithError("the main window showed no frame");
            return;
        }
        // The tunnel the earlier run left up.
        if (!app.waitForStage("connected", 40s)) {
            state.SkipWithError("the app did not connect");
            return;
        }
        // Settled: the first sync and the location lookup are done.
        QuickHarness::waitFor([] { return false; }, 3000);
        const auto shown = watchIdle(app.pid());
        const auto status = procFile(app.pid(), "status");
        const auto rollup = procFile(app.pid(), "smaps_rollup");
        state.counters["rss_mb"] = megabytesField(status, "VmRSS");
        state.counters["pss_mb"] = megabytesField(rollup, "Pss");
        state.counters["anon_mb"] = megabytesField(status, "RssAnon");
        state.counters["shown_cpu_percent"] = shown.cpuPercent;
        state.counters["shown_wakeups_per_s"] = shown.wakeUpsPerSecond;
        if (!closeWindows(app.pid())) {
            state.SkipWithError("no window of the app to close");
            return;
        }
        QuickHarness::waitFor([] { return false; }, 1000);
        const auto hidden = watchIdle(app.pid());
        state.counters["hidden_cpu_percent"] = hidden.cpuPercent;
        state.counters["hidden_wakeups_per_s"] = hidden.wakeUpsPerSecond;
        state.counters["hidden_rss_mb"] = megabytesField(procFile(app.pid(), "status"), "VmRSS");
    }
    if (standInTray) {
        bus.unregisterService(trayHost);
    }
}
BENCHMARK(BM_ConnectedFootprint)->Unit(benchmark::kSecond)->Iterations(1);

// The development backend in a process of its own; the URLs the app reads point at it.
bool startBackend() {
    const QString portFile = home->filePath(QStringLiteral("backend-port"));
    backend->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    backend->start(QStringLiteral(TOVANI_DEVBACKEND_PROGRAM),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                    portFile, QStringLiteral("--email-code"), QString::fromLatin1(kEmailCode),
                    QStringLiteral("--pending-polls"), QStringLiteral("0")});
    QByteArray port;
    for (int i = 0; i < 100 && port.isEmpty(); ++i) {
        usleep(100'000);
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            port = file.readAll().trimmed();
        }
    }
    if (port.isEmpty()) {
        return false;
    }
    const QByteArray base = "http://127.0.0.1:" + port;
    qputenv("TOVANI_API_BASES", base);
    qputenv("TOVANI_PROBE_CONNECTIVITY_URLS", base + "/generate_204");
    qputenv("TOVANI_PROBE_BULK_URLS", base + "/api/probe/bulk/v1");
    qputenv("TOVANI_ENGINE", "simulate");
    return true;
}

} // namespace

Q_IMPORT_QML_PLUGIN(TovaniPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fputs("tovani_startup_bench: run it under xvfb-run and scripts/with-keyring.sh\n",
                   stderr);
        return 1;
    }
    // Everything the app keeps, but for the keychain, lives in a home of its
    // own; the caches stay between runs, as they do for a user.
    QTemporaryDir folder;
    home = &folder;
    for (const auto& [variable, path] : {std::pair{"HOME", ""},
                                         {"XDG_CONFIG_HOME", "/.config"},
                                         {"XDG_CACHE_HOME", "/.cache"},
                                         {"XDG_STATE_HOME", "/.local/state"}}) {
        qputenv(variable, (folder.path() + QLatin1String(path)).toLocal8Bit());
    }
    QProcess backendProcess;
    backend = &backendProcess;
    if (!startBackend()) {
        std::fputs("tovani_startup_bench: the development backend did not start\n", stderr);
        return 1;
    }
    tovani::ui::prepareQuick();
    QApplication application(argc, argv);
    // The app's folders are named after it.
    QApplication::setApplicationName(QStringLiteral("Tovani"));
    if (!saveSignIn()) {
        std::fputs("tovani_startup_bench: could not sign in\n", stderr);
        return 1;
    }
    // One start first, so the caches a user has after the first run are there.
    {
        RunningApp warmUp(probePath());
        warmUp.waitForStage("first-frame", 30s);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The tunnel outlives the app: take it down.
    setConnected(false);
    backendProcess.terminate();
    backendProcess.waitForFinished();
    return 0;
}
