#include "provider/xray_engine.h"

#include "platform/json_number.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTcpServer>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>

#include "platform/completion.h"
#include "platform/saturating.h"
#include "provider/provider_log.h"
#include "tunnel-shared/xray_runtime_config.h"

namespace tovani::provider {

using namespace std::chrono_literals;
using platform::Completion;

namespace {

// An engine still running this long after its start took its configuration.
constexpr platform::Millis kStartGrace = 1s;
constexpr platform::Millis kStopGrace = 3s;
constexpr platform::Millis kMetricsTimeout = 1s;

std::optional<int> freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return std::nullopt;
    }
    return int(probe.serverPort());
}

// Geo rules need the engine's geo data files; without them they are rewritten.
bool geoAssetsAvailable(const QString& program) {
    if (qEnvironmentVariableIsSet("XRAY_LOCATION_ASSET")) {
        return true;
    }
    const QDir folder = QFileInfo(program).absoluteDir();
    return folder.exists(QStringLiteral("geoip.dat")) &&
           folder.exists(QStringLiteral("geosite.dat"));
}

// A byte count of one outbound; a missing, mistyped or negative one counts nothing.
qint64 count(const QJsonObject& traffic, const QString& key) {
    return std::max<qint64>(0, platform::jsonInt64(traffic.value(key)).value_or(0));
}

} // namespace

XrayEngine::XrayEngine(QString program, platform::Clock& clock, QObject* parent)
    : TunnelEngine(parent), program_(std::move(program)), clock_(clock) {}

XrayEngine::~XrayEngine() {
    // The process object, a child, kills the engine when it goes.
    running_ = false;
    if (process_) {
        process_->disconnect(this);
    }
}

QCoro::Task<std::optional<QString>> XrayEngine::start(QString config) {
    return run(QPointer<XrayEngine>(this), std::move(config));
}

QCoro::Task<std::optional<QString>> XrayEngine::run(QPointer<XrayEngine> self, QString config) {
    co_await end(self);
    if (!self) {
        co_return QStringLiteral("the engine is gone");
    }
    const auto metricsPort = freeLoopbackPort();
    const auto healthPort = freeLoopbackPort();
    const auto patched = tunnel_shared::XrayRuntimeConfig::patch(
        config, metricsPort, healthPort, !geoAssetsAvailable(self->program_));
    self->metricsPort_ = patched.portsSet ? metricsPort : std::nullopt;

    auto* process = new QProcess(self);
    self->process_ = process;
    process->setProgram(self->program_);
    process->setArguments(
        {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The engine must not outlive the provider, however the provider ends.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });

    Completion<bool> started;
    QObject::connect(process, &QProcess::started, process,
                     [started]() mutable { started.complete(true); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [started](QProcess::ProcessError) mutable { started.complete(false); });
    process->start();
    if (!co_await started || !self) {
        if (self && self->process_ == process) {
            process->deleteLater();
            self->process_ = nullptr;
        }
        co_return QStringLiteral("the tunnel engine program could not be run");
    }
    process->write(patched.text.toUtf8());
    process->closeWriteChannel();

    Completion<bool> ended;
    QObject::connect(process, &QProcess::finished, process,
                     [ended]() mutable { ended.complete(true); });
    auto grace = self->clock_.schedule(kStartGrace, [ended]() mutable { ended.complete(false); });
    const bool endedEarly = co_await ended;
    grace.reset();
    if (!self || self->process_ != process) {
        co_return QStringLiteral("the start was superseded");
    }
    if (endedEarly) {
        const auto code = process->exitCode();
        process->deleteLater();
        self->process_ = nullptr;
        co_return QStringLiteral("the tunnel engine stopped at once (exit code %1)").arg(code);
    }
    QObject::connect(process, &QProcess::finished, self.data(), &XrayEngine::onFinished);
    self->running_ = true;
    co_return std::nullopt;
}

void XrayEngine::onFinished(int exitCode, QProcess::ExitStatus status) {
    if (!running_) {
        return;
    }
    running_ = false;
    if (process_) {
        process_->deleteLater();
        process_ = nullptr;
    }
    emit died(status == QProcess::CrashExit
                  ? QStringLiteral("the tunnel engine crashed")
                  : QStringLiteral("the tunnel engine exited (code %1)").arg(exitCode));
}

QCoro::Task<> XrayEngine::stop() {
    return end(QPointer<XrayEngine>(this));
}

QCoro::Task<> XrayEngine::end(QPointer<XrayEngine> self) {
    if (!self || !self->process_) {
        co_return;
    }
    self->running_ = false;
    QPointer<QProcess> process = self->process_;
    self->process_ = nullptr;
    if (process->state() != QProcess::NotRunning) {
        Completion<bool> finished;
        QObject::connect(process, &QProcess::finished, process,
                         [finished]() mutable { finished.complete(true); });
        process->terminate();
        auto grace =
            self->clock_.schedule(kStopGrace, [finished]() mutable { finished.complete(false); });
        if (!co_await finished && process) {
            process->kill();
        }
    }
    if (process) {
        process->deleteLater();
    }
}

QCoro::Task<EngineCounters> XrayEngine::counters() {
    return readCounters(QPointer<XrayEngine>(this));
}

QCoro::Task<EngineCounters> XrayEngine::readCounters(QPointer<XrayEngine> self) {
    if (!self || !self->running_ || !self->metricsPort_) {
        co_return EngineCounters{};
    }
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/debug/vars").arg(*self->metricsPort_)));
    QPointer<QNetworkReply> reply = self->network_.get(request);
    Completion<bool> done;
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [done]() mutable { done.complete(true); });
    auto timeout =
        self->clock_.schedule(kMetricsTimeout, [done]() mutable { done.complete(false); });
    const bool answered = co_await done;
    if (!reply) {
        co_return EngineCounters{};
    }
    reply->deleteLater();
    if (!answered || reply->error() != QNetworkReply::NoError) {
        reply->abort();
        co_return EngineCounters{};
    }
    co_return countersFromMetrics(reply->readAll());
}

EngineCounters countersFromMetrics(const QByteArray& body) {
    const auto outbounds = QJsonDocument::fromJson(body)
                               .object()
                               .value(QStringLiteral("stats"))
                               .toObject()
                               .value(QStringLiteral("outbound"))
                               .toObject();
    EngineCounters counters;
    for (auto it = outbounds.begin(); it != outbounds.end(); ++it) {
        const auto traffic = it.value().toObject();
        const auto up = count(traffic, QStringLiteral("uplink"));
        const auto down = count(traffic, QStringLiteral("downlink"));
        if (it.key() == QStringLiteral("block")) {
            counters.blocked =
                platform::saturatingAdd(counters.blocked, platform::saturatingAdd(up, down));
        } else {
            counters.up = platform::saturatingAdd(counters.up, up);
            counters.down = platform::saturatingAdd(counters.down, down);
        }
    }
    return counters;
}

} // namespace tovani::provider
