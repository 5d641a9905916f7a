/*
 * Runs one engine process at a time and follows it from launch to exit. A start ends the previous
 * engine, edits and checks the configuration, launches the program, hands it the text on standard
 * input and polls the health inbound until it answers or time runs out. The coroutines hold the
 * engine by QPointer and look again after a wait, since it may have been destroyed meanwhile.
 * process_ names the current run: whoever clears or replaces it takes over that run's clean-up.
 * running_ is set only after a healthy start and decides whether an exit is announced through
 * died().
 */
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
#include <memory>
#include <vector>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/netext/linux/network_privilege.h"
#include "platform/os/inherited_descriptors.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/saturating.h"
#include "provider/provider_log.h"
#include "tunnel-shared/xray_runtime_config.h"

namespace tovani::provider {

using namespace std::chrono_literals;
using platform::Completion;

namespace {

// How long a starting engine may take to open its health inbound.
constexpr platform::Millis kStartDeadline = 10s;
// The pause between two failed attempts during a start. A refused connection fails at once, so a
// booting engine is asked about ten times a second.
constexpr platform::Millis kHealthPoll = 100ms;
constexpr platform::Millis kHealthTimeout = 1s;
// How long end() waits after SIGTERM before it sends SIGKILL.
constexpr platform::Millis kStopGrace = 3s;
constexpr platform::Millis kMetricsTimeout = 1s;

// Port 0 lets the kernel choose. The probe stops listening when it goes out of scope, which leaves
// the number free for the engine to bind.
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
    // Both files must be there: with only one of them this is false, and prepare() asks for the
    // geo rules to be rewritten.
    const QDir folder = QFileInfo(program).absoluteDir();
    return folder.exists(QStringLiteral("geoip.dat")) &&
           folder.exists(QStringLiteral("geosite.dat"));
}

// A byte count of one outbound; a missing, mistyped or negative one counts nothing.
qint64 count(const QJsonObject& traffic, const QString& key) {
    return std::max<qint64>(0, platform::jsonInt64(traffic.value(key)).value_or(0));
}

// An argument and environment list for exec, kept alive by the process object's modifier.
struct ExecArguments {
    // Fills storage first and takes pointers afterwards. With the arguments run, -config and
    // stdin:, environmentStart is 4: entries 0 to 3, the program name included, go to argv and the
    // rest to envp.
    ExecArguments(const QStringList& arguments, const QStringList& environment) {
        storage.append(QByteArrayLiteral("xray"));
        for (const auto& argument : arguments) {
            storage.append(argument.toLocal8Bit());
        }
        const auto environmentStart = storage.size();
        for (const auto& entry : environment) {
            storage.append(entry.toLocal8Bit());
        }
        for (qsizetype index = 0; index < storage.size(); ++index) {
            (index < environmentStart ? argv : envp).push_back(storage[index].data());
        }
        // exec finds the end of each list by its null pointer.
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }

    // Owns the bytes argv and envp point into, so it must not change once the constructor is done.
    QByteArrayList storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// A negative pid addresses a whole process group. The child made itself leader of a group with its
// own pid, so this reaches its helpers too. The check for a pid above 0 matters: kill(0) would
// signal the provider's own group.
void signalGroup(QProcess* process, int signal) {
    if (process && process->processId() > 0) {
        ::kill(-pid_t(process->processId()), signal);
    }
}

} // namespace

XrayEngine::XrayEngine(QString program, platform::Clock& clock, std::optional<quint32> outboundMark,
                       std::shared_ptr<const platform::TrustedFile> trusted, QObject* parent)
    : TunnelEngine(parent), program_(std::move(program)), trusted_(std::move(trusted)),
      clock_(clock), outboundMark_(outboundMark), grantPrivilege_(outboundMark.has_value()) {}

// Signals are cut first, so that the engine's end cannot call back into an object being destroyed.
XrayEngine::~XrayEngine() {
    running_ = false;
    if (process_) {
        process_->disconnect(this);
        // Helpers the engine started go with it; the process object, a child, ends the engine.
        signalGroup(process_, SIGKILL);
    }
}

// The work is in a static coroutine that holds a QPointer: a member coroutine would resume on a
// dangling `this` if the engine were deleted while it waits.
QCoro::Task<std::optional<QString>> XrayEngine::start(QString config) {
    return run(QPointer<XrayEngine>(this), std::move(config));
}

std::optional<QString> XrayEngine::refusal(const QString& config) const {
    if (auto reason = tunnel_shared::XrayRuntimeConfig::unacceptedShape(config, outboundMark_)) {
        return QStringLiteral("the configuration is refused: %1").arg(*reason);
    }
    return std::nullopt;
}

// Edits `config` in place and returns nothing on success, else the reason the start fails. It also
// sets metricsPort_, healthPort_ and healthLogin_, which readCounters() and healthAnswers() use
// later, so it has to run before the process is launched.
std::optional<QString> XrayEngine::prepare(QString& config) {
    if (!trusted_ && platform::runsWithRaisedPrivilege()) {
        return QStringLiteral("a privileged tunnel runs only the engine its install names");
    }
    if (auto refused = refusal(config)) {
        return refused;
    }
    metricsPort_ = freeLoopbackPort();
    healthPort_ = freeLoopbackPort();
    QList<quint16> localPorts;
    // A port that could not be found is left out, so the guard may get two ports, one or none.
    for (const auto& port : {metricsPort_, healthPort_}) {
        if (port) {
            localPorts.append(quint16(*port));
        }
    }
    if (auto problem = guardPorts(localPorts)) {
        return QStringLiteral("the engine's local ports cannot be kept from other users: %1")
            .arg(*problem);
    }
    const auto patched = tunnel_shared::XrayRuntimeConfig::patch(config, metricsPort_, healthPort_,
                                                                 !geoAssetsAvailable(program_));
    const auto login = tunnel_shared::XrayRuntimeConfig::HealthLogin::fresh();
    // Without a health port, or when the ports could not be set, this stays empty and the start is
    // refused: run() would have no way to learn that the engine is ready.
    const auto guarded =
        patched.portsSet && healthPort_
            ? tunnel_shared::XrayRuntimeConfig::requireHealthLogin(patched.text, login)
            : std::nullopt;
    if (!guarded) {
        return QStringLiteral("the configuration has no health inbound");
    }
    config = *guarded;
    // The same login the configuration now demands, in the form healthAnswers() sends it.
    healthLogin_ = login.message();
    if (outboundMark_) {
        const auto marked = tunnel_shared::XrayRuntimeConfig::markOutbounds(config, *outboundMark_);
        if (!marked) {
            return QStringLiteral("the configuration has no outbounds");
        }
        config = *marked;
    }
    // What runs is what was checked: the edited text, not only the one received.
    return refusal(config);
}

// Returns nothing once the engine is healthy, else why it is not running. After each wait it
// checks that the engine object is still there, and, once polling, that `process` is still the
// current one.
QCoro::Task<std::optional<QString>> XrayEngine::run(QPointer<XrayEngine> self, QString config) {
    co_await end(self);
    if (!self) {
        co_return QStringLiteral("the engine is gone");
    }
    if (auto problem = self->prepare(config)) {
        co_return problem;
    }
    // Gets the edited text, which holds this run's login, before there is a process that could
    // print any of it.
    self->output_.begin(config);

    auto* process = new QProcess(self);
    self->process_ = process;
    process->setProgram(self->program_);
    process->setArguments(
        {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
    // Error output arrives with standard output, so readOutput() needs to read one channel only.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setWorkingDirectory(QStringLiteral("/"));
    if (self->grantPrivilege_ || self->trusted_) {
        // A program that holds privilege gets none of the user's environment
        // (LD_PRELOAD and the like would run the user's code with it).
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        // Only an engine with privilege but no checked file keeps this variable; a checked one
        // gets nothing but PATH.
        const auto assets = qEnvironmentVariable("XRAY_LOCATION_ASSET");
        if (!assets.isEmpty() && !self->trusted_) {
            environment.insert(QStringLiteral("XRAY_LOCATION_ASSET"), assets);
        }
        process->setProcessEnvironment(environment);
    }
    QObject::connect(process, &QProcess::readyReadStandardOutput, self.data(),
                     &XrayEngine::readOutput);
    // Copied out, as the modifier runs in the forked child and should not reach through `self`.
    const bool grant = self->grantPrivilege_;
    // Prepared before the fork: the child may only make async-signal-safe calls.
    auto exec = std::make_shared<ExecArguments>(process->arguments(),
                                                process->processEnvironment().toStringList());
    // Runs in the child between fork and exec. The new process group is what signalGroup() relies
    // on.
    process->setChildProcessModifier([grant, trusted = self->trusted_, exec] {
        ::setpgid(0, 0);
        // The engine must not outlive the provider, however the provider ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Its configuration comes on standard input; the provider's sockets and files stay here.
        platform::closeInheritedDescriptorsAtExec();
        if (grant) {
            platform::keepNetworkPrivilegeAcrossExec();
        }
        if (trusted) {
            // The very file that was checked; its path is never resolved again.
            trusted->execute(exec->argv.data(), exec->envp.data());
            // Reached only if execute() came back, so the program was not replaced. Exiting here
            // keeps QProcess from going on to run program_ by its path.
            static const char failed[] = "the checked engine file could not be run\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, failed, sizeof failed - 1);
            ::_exit(127);
        }
    });

    // Whichever signal comes first decides. The lambdas hold copies that share one state with the
    // awaiting coroutine.
    Completion<bool> started;
    QObject::connect(process, &QProcess::started, process,
                     [started]() mutable { started.complete(true); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [started](QProcess::ProcessError) mutable { started.complete(false); });
    process->start();
    // If the engine object is gone, so is the process, its child, and it must not be touched. If
    // process_ has changed, someone else has taken over the clean-up.
    if (!co_await started || !self) {
        if (self && self->process_ == process) {
            process->deleteLater();
            self->process_ = nullptr;
        }
        co_return QStringLiteral("the tunnel engine program could not be run");
    }
    process->write(config.toUtf8());
    // The end of input tells the engine that the configuration is complete; what is still buffered
    // is written first.
    process->closeWriteChannel();

    const auto deadline = self->clock_.now() + kStartDeadline;
    // The order of the checks matters: superseded, exited, healthy, then late. An attempt begun at
    // 9.9 s that succeeds at 10.4 s still counts as a start. A failing one can overrun: not late
    // at 9.95 s, it sleeps to 10.05 s and may then wait until 11.05 s.
    while (true) {
        const bool healthy = co_await healthAnswers(self, kHealthTimeout);
        if (!self || self->process_ != process) {
            co_return QStringLiteral("the start was superseded");
        }
        // onFinished() is not connected yet, so an early exit is handled here. The remaining
        // output is read before finish(), so that the last line can explain the exit.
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
    // Connected only now: an exit during the start is told by the return value, a later one by
    // died(). Nothing is awaited since the state was checked, so no exit slips in between.
    QObject::connect(process, &QProcess::finished, self.data(), &XrayEngine::onFinished);
    self->running_ = true;
    co_return std::nullopt;
}

// Uses a fresh socket for each call and ends with the first of three events: a reply, a socket
// error or the timeout. It does not look at running_, as run() needs it before that is set.
QCoro::Task<bool> XrayEngine::healthAnswers(QPointer<XrayEngine> self, platform::Millis timeout) {
    if (!self || !self->healthPort_) {
        co_return false;
    }
    // A SOCKS5 greeting that offers only the password method, then the login:
    // the engine answers only when it runs the inbound with this run's login.
    auto* socket = new QTcpSocket(self);
    Completion<bool> answered;
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::connected, socket,
                     [socket] { socket->write(QByteArray("\x05\x01\x02", 3)); });
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [socket, received, answered, login = self->healthLogin_]() mutable {
                         // Taken before the new bytes are added, so the login goes out once
                         // however the reply is split. For 05, 02, 01, 00 arriving singly, the
                         // second byte sends the login and the fourth completes with true. A reply
                         // of 05 FF, no acceptable method, completes with false.
                         const bool greeted = received->size() >= 2;
                         *received += socket->readAll();
                         if (!greeted && received->size() >= 2) {
                             if (received->first(2) != QByteArray("\x05\x02", 2)) {
                                 answered.complete(false);
                                 return;
                             }
                             socket->write(login);
                         }
                         // Bytes 2 and 3 answer the login: version 1, then status 0 for accepted.
                         // Any other status is a failure.
                         if (received->size() >= 4) {
                             answered.complete(received->sliced(2, 2) == QByteArray("\x01\x00", 2));
                         }
                     });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [answered]() mutable { answered.complete(false); });
    auto timer = self->clock_.schedule(timeout, [answered]() mutable { answered.complete(false); });
    socket->connectToHost(QHostAddress::LocalHost, quint16(*self->healthPort_));
    const bool healthy = co_await answered;
    timer.reset();
    // With the engine gone, its child socket is deleted already and the pointer dangles. Otherwise
    // deleteLater() is needed, since this may be resuming inside one of the socket's own signals.
    if (self) {
        socket->abort();
        socket->deleteLater();
    }
    co_return healthy;
}

QCoro::Task<bool> XrayEngine::checkHealth() {
    if (!running_) {
        co_return false;
    }
    co_return co_await healthAnswers(QPointer<XrayEngine>(this), kHealthTimeout);
}

void XrayEngine::readOutput() {
    // Drops a late signal of an earlier process, whose output does not belong to this run.
    if (auto* process = qobject_cast<QProcess*>(sender()); process && process != process_) {
        return;
    }
    if (process_) {
        output_.append(process_->readAllStandardOutput());
    }
}

// Announces an exit nobody asked for. end() clears running_ and disconnects, so a requested stop
// emits nothing.
void XrayEngine::onFinished(int exitCode, QProcess::ExitStatus status) {
    if (!running_) {
        return;
    }
    running_ = false;
    // Must come before process_ is cleared, because readOutput() reads through it.
    readOutput();
    output_.finish();
    if (process_) {
        process_->deleteLater();
        process_ = nullptr;
    }
    // Emitted last, when the state is settled, so a receiver may start the engine again at once. A
    // crash has no meaningful exit code, so none is given.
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
    // Cleared before the wait, so that a start still polling sees it was superseded and leaves the
    // process to this call.
    self->process_ = nullptr;
    process->disconnect(self.data());
    if (process->state() != QProcess::NotRunning) {
        Completion<bool> finished;
        QObject::connect(process, &QProcess::finished, process,
                         [finished]() mutable { finished.complete(true); });
        signalGroup(process, SIGTERM);
        auto grace =
            self->clock_.schedule(kStopGrace, [finished]() mutable { finished.complete(false); });
        // False means the grace period ran out. The process is held by QPointer because it is
        // deleted with the engine, which may happen during this wait; `self` is not used after it.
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

// Gives all zeros when the engine is not running, has no metrics port, or does not answer properly
// within the timeout. Callers cannot tell this from an engine without traffic.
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
    // The reply belongs to network_, so it vanishes if the engine is destroyed during the wait.
    if (!reply) {
        co_return EngineCounters{};
    }
    reply->deleteLater();
    // Both checks are needed: after a timeout the reply has no error yet and is still under way,
    // so it is aborted.
    if (!answered || reply->error() != QNetworkReply::NoError) {
        reply->abort();
        co_return EngineCounters{};
    }
    co_return countersFromMetrics(reply->readAll());
}

EngineCounters countersFromMetrics(const QByteArray& body) {
    // A missing or mistyped level yields an empty object, as does a body that is not JSON, so the
    // loop then runs zero times.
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
        // With proxy 100 up and 900 down, direct 20 and 30, and block 5 and 0, the result is 120
        // up, 930 down and 5 blocked.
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
