#include "provider/xray_engine.h"

#include "platform/runtime/json_number.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/runtime/completion.h"
#include "platform/netext/linux/network_privilege.h"
#include "platform/runtime/saturating.h"
#include "provider/provider_log.h"
#include "tunnel-shared/xray_runtime_config.h"

namespace tovani::provider {

using namespace std::chrono_literals;
using platform::Completion;

namespace {

// How long a starting engine may take to open its health inbound.
constexpr platform::Millis kStartDeadline = 10s;
constexpr platform::Millis kHealthPoll = 100ms;
constexpr platform::Millis kHealthTimeout = 1s;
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

void signalGroup(QProcess* process, int signal) {
    if (process && process->processId() > 0) {
        ::kill(-pid_t(process->processId()), signal);
    }
}

} // namespace

XrayEngine::XrayEngine(QString program, platform::Clock& clock, std::optional<quint32> outboundMark,
                       QObject* parent)
    : TunnelEngine(parent), program_(std::move(program)), clock_(clock),
      outboundMark_(outboundMark), grantPrivilege_(outboundMark.has_value()) {}

XrayEngine::~XrayEngine() {
    running_ = false;
    if (process_) {
        process_->disconnect(this);
        // Helpers the engine started go with it; the process object, a child, ends the engine.
        signalGroup(process_, SIGKILL);
    }
}

QCoro::Task<std::optional<QString>> XrayEngine::start(QString config) {
    return run(QPointer<XrayEngine>(this), std::move(config));
}

std::optional<QString> XrayEngine::prepare(QString& config) {
    metricsPort_ = freeLoopbackPort();
    healthPort_ = freeLoopbackPort();
    const auto patched = tunnel_shared::XrayRuntimeConfig::patch(config, metricsPort_, healthPort_,
                                                                 !geoAssetsAvailable(program_));
    if (!patched.portsSet || !healthPort_ ||
        !patched.text.contains(QStringLiteral("\"health_in\""))) {
        return QStringLiteral("the configuration has no health inbound");
    }
    config = patched.text;
    if (outboundMark_) {
        const auto marked = tunnel_shared::XrayRuntimeConfig::markOutbounds(config, *outboundMark_);
        if (!marked) {
            return QStringLiteral("the configuration has no outbounds");
        }
        config = *marked;
        // Root's programs run with every capability anyway.
        if (::getuid() != 0) {
            if (auto reason = platform::untrustedProgramReason(program_)) {
                return QStringLiteral(
                           "the tunnel engine %1 cannot be given network privilege (%2); "
                           "install it from a system package")
                    .arg(program_, *reason);
            }
        }
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> XrayEngine::run(QPointer<XrayEngine> self, QString config) {
    co_await end(self);
    if (!self) {
        co_return QStringLiteral("the engine is gone");
    }
    self->output_.begin(config);
    if (auto problem = self->prepare(config)) {
        co_return problem;
    }

    auto* process = new QProcess(self);
    self->process_ = process;
    process->setProgram(self->program_);
    process->setArguments(
        {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setWorkingDirectory(QStringLiteral("/"));
    if (self->grantPrivilege_) {
        // A program that holds privilege gets none of the user's environment
        // (LD_PRELOAD and the like would run the user's code with it).
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        const auto assets = qEnvironmentVariable("XRAY_LOCATION_ASSET");
        if (!assets.isEmpty()) {
            environment.insert(QStringLiteral("XRAY_LOCATION_ASSET"), assets);
        }
        process->setProcessEnvironment(environment);
    }
    QObject::connect(process, &QProcess::readyReadStandardOutput, self.data(),
                     &XrayEngine::readOutput);
    const bool grant = self->grantPrivilege_;
    process->setChildProcessModifier([grant] {
        ::setpgid(0, 0);
        // The engine must not outlive the provider, however the provider ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (grant) {
            platform::keepNetworkPrivilegeAcrossExec();
        }
    });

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
    process->write(config.toUtf8());
    process->closeWriteChannel();

    const auto deadline = self->clock_.now() + kStartDeadline;
    while (true) {
        const bool healthy = co_await healthAnswers(self, kHealthTimeout);
        if (!self || self->process_ != process) {
            co_return QStringLiteral("the start was superseded");
        }
        if (process->state() == QProcess::NotRunning) {
            self->readOutput();
            self->output_.finish();
            const auto code = process->exitCode();
            const auto said = self->output_.lastLine();
            process->deleteLater();
            self->process_ = nullptr;
            auto reason =
                QStringLiteral("the tunnel engine stopped at once (exit code %1)").arg(code);
            if (!said.isEmpty()) {
                reason += QStringLiteral(": ") + said;
            }
            co_return reason;
        }
        if (healthy) {
            break;
        }
        if (self->clock_.now() >= deadline) {
            co_await end(self);
            co_return QStringLiteral("the tunnel engine did not open its health inbound in time");
        }
        co_await self->clock_.sleep(kHealthPoll);
        if (!self || self->process_ != process) {
            co_return QStringLiteral("the start was superseded");
        }
    }
    QObject::connect(process, &QProcess::finished, self.data(), &XrayEngine::onFinished);
    self->running_ = true;
    co_return std::nullopt;
}

QCoro::Task<bool> XrayEngine::healthAnswers(QPointer<XrayEngine> self, platform::Millis timeout) {
    if (!self || !self->healthPort_) {
        co_return false;
    }
    auto* socket = new QTcpSocket(self);
    Completion<bool> reached;
    QObject::connect(socket, &QTcpSocket::connected, socket,
                     [reached]() mutable { reached.complete(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [reached]() mutable { reached.complete(false); });
    auto timer = self->clock_.schedule(timeout, [reached]() mutable { reached.complete(false); });
    socket->connectToHost(QHostAddress::LocalHost, quint16(*self->healthPort_));
    const bool answered = co_await reached;
    timer.reset();
    if (self) {
        socket->abort();
        socket->deleteLater();
    }
    co_return answered;
}

QCoro::Task<bool> XrayEngine::checkHealth() {
    if (!running_) {
        co_return false;
    }
    co_return co_await healthAnswers(QPointer<XrayEngine>(this), kHealthTimeout);
}

void XrayEngine::readOutput() {
    if (auto* process = qobject_cast<QProcess*>(sender()); process && process != process_) {
        return;
    }
    if (process_) {
        output_.append(process_->readAllStandardOutput());
    }
}

void XrayEngine::onFinished(int exitCode, QProcess::ExitStatus status) {
    if (!running_) {
        return;
    }
    running_ = false;
    readOutput();
    output_.finish();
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
    process->disconnect(self.data());
    if (process->state() != QProcess::NotRunning) {
        Completion<bool> finished;
        QObject::connect(process, &QProcess::finished, process,
                         [finished]() mutable { finished.complete(true); });
        signalGroup(process, SIGTERM);
        auto grace =
            self->clock_.schedule(kStopGrace, [finished]() mutable { finished.complete(false); });
        if (!co_await finished && process) {
            signalGroup(process, SIGKILL);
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
