/*
 * Drives the tunnel provider of one VPN configuration, a separate program reached over a local
 * socket. A start launches the program and polls its socket; storing a configuration tries to
 * attach to a provider that already runs. Once attached, the provider's frames set the status,
 * answer messages by id and tell how the tunnel ended, and the closing of the channel ends the
 * cycle. stored_, launching_, stopRequested_ and channel_ are shared by these paths and decide
 * what each may do. The coroutines hold the connection through a QPointer and check it after every
 * wait, since it may be destroyed meanwhile.
 */
#include "platform/netext/linux/linux_vpn_connection.h"

#include "platform/runtime/json_number.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>

#include <cerrno>
#include <csignal>
#include <limits>
#include <unistd.h>

#include "platform/runtime/async.h"
#include "platform/runtime/completion.h"
#include "platform/os/detached_process.h"
#include "platform/netext/netext_log.h"
#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/on_demand_marker.h"
#include "platform/netext/linux/supervisor_record.h"
#include "platform/os/private_folder.h"
#include "platform/netext/wire/provider_frames.h"
#include "platform/netext/linux/tunnel_engine_setting.h"

namespace tovani::platform {

namespace frames = provider_frames;
using namespace std::chrono_literals;

namespace {

// How long a provider may take to accept a connection and tell its status.
constexpr Millis kAttachTimeout = 2s;
// How often a just-launched provider's socket is tried, and for how long.
constexpr Millis kLaunchPoll = 50ms;
constexpr Millis kLaunchDeadline = 10s;
// How long a provider may take to go down before it is killed.
constexpr Millis kStopDeadline = 10s;
constexpr qsizetype kMaxMessageSize = 8 * 1024 * 1024;
// How often a tunnel the supervisor brings back is looked for.
constexpr Millis kRestartCheck = 1s;

NetextError refused(const QString& text) {
    return {NetextError::Code::messageRefused, text};
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not be
// signalled, so it counts as alive. The check for a positive pid matters because kill() takes 0
// and negative values as process groups.
bool processAlive(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// A missing or unknown remedy is read as reconnect; a command is filled in only for the
// administrator's remedy.
TunnelLeftover leftoverOf(const QJsonObject& leftBehind) {
    TunnelLeftover leftover{
        leftBehind.value(frames::what).toString(), TunnelLeftover::Remedy::reconnect, {}};
    if (leftBehind.value(frames::remedy).toString() == frames::remedyAdministrator) {
        leftover.remedy = TunnelLeftover::Remedy::administrator;
        leftover.command = ProviderInstallation::administratorCleanUpCommand();
    }
    return leftover;
}

} // namespace

// clock_ is bound from environment_, and cleanUp_ takes clock_ and hooks that capture this, so the
// members must be declared in that order. The schedule's constructor calls none of the hooks, so
// they do not meet a half-built connection.
LinuxVpnConnection::LinuxVpnConnection(VpnSystem& system, Environment environment)
    : VpnConnection(system), environment_(std::move(environment)), clock_(*environment_.clock),
      cleanUp_(clock_, cleanUpHooks(), this) {}

CleanUpSchedule::Hooks LinuxVpnConnection::cleanUpHooks() {
    // The hooks are given by position: start, retries, shown, show, logPlace.
    return {[this](auto ended) { return startCleanUp(std::move(ended)); },
            [this] { return retriesCleanUp(); }, [this] { return leftover(); },
            [this](auto leftover) { setLeftover(std::move(leftover)); },
            [this] {
                return providerLogPlace();
            }};
}

LinuxVpnConnection::~LinuxVpnConnection() = default;

QCoro::Task<void> LinuxVpnConnection::configurationStored(VpnConfiguration configuration) {
    stored_ = std::move(configuration);
    // Turning the rule off may request a clean-up here without starting it; settle() starts it
    // once it has found that no provider answers.
    markOnDemand(stored_->connectsOnDemand());
    return settle(QPointer<LinuxVpnConnection>(this));
}

void LinuxVpnConnection::configurationRemoved() {
    // Cleared first, because requestStop() picks the status by it: without a stored configuration
    // the status goes to invalid, not to disconnecting.
    stored_.reset();
    markOnDemand(false);
    requestStop();
    killSwitchKept_ = false;
    restartCheck_.reset();
    setStatus(VpnStatus::invalid);
    setKillSwitchHolds(false);
    // With no channel there is no provider to take down its own set-up, so a run is asked for at
    // once. retriesCleanUp() is false without a stored configuration, so a failure of this run is
    // logged but neither shown nor tried again.
    if (!channel_) {
        cleanUp_.request();
        cleanUp_.runIfDue();
    }
}

void LinuxVpnConnection::markOnDemand(bool onDemand) {
    const QFileInfo socket(environment_.socketPath);
    const auto marker = OnDemandMarker::path(socket.absolutePath(), socket.completeBaseName());
    // The existence of the file is the whole state. Returning when it already matches means that
    // storing an unchanged rule asks for no clean-up.
    if (QFile::exists(marker) == onDemand) {
        return;
    }
    if (!onDemand) {
        QFile::remove(marker);
        // A filter the kill switch kept must go now; a run under way may have
        // seen the switch still on. A refused start kept none: another
        // tunnel holds the computer.
        if (!launching_ && !(channel_ && channel_->isOpen()) && !refusal()) {
            cleanUp_.request();
        }
        return;
    }
    QString problem;
    QFile file(marker);
    // Opening for writing creates the empty marker. If the folder fails, the open is skipped and
    // problem holds the reason; otherwise the file's own error is logged. The configuration stays
    // stored either way.
    if (!ensurePrivateFolder(environment_.runtimeFolder, &problem) ||
        !file.open(QIODevice::WriteOnly)) {
        qCWarning(lcNetext).noquote()
            << "the kill switch cannot be armed; an unexpected end restores the network:"
            << (problem.isEmpty() ? file.errorString() : problem);
    }
}

QCoro::Task<void> LinuxVpnConnection::settle(QPointer<LinuxVpnConnection> self) {
    // attaching_ keeps a second call, from another store or the restart check, from opening a
    // second socket while the first attempt waits.
    if (!self || !self->stored_ || self->launching_ || self->attaching_ ||
        (self->channel_ && self->channel_->isOpen())) {
        co_return;
    }
    self->attaching_ = true;
    const bool attached = co_await attach(self);
    if (!self) {
        co_return;
    }
    self->attaching_ = false;
    // A start may have begun during the wait; launch() then owns the status and makes its own
    // attempts. Otherwise this is also where the run that is due from the schedule's creation gets
    // started.
    if (!attached && !self->launching_) {
        self->cleanUp_.runIfDue();
        self->showDown();
    }
}

// Picks the program and the first reason it cannot be used. A program set in the environment skips
// the choice among installed ones, so its engine and privilege are checked here; the owner folder
// is checked last, for both.
ProviderInstallation::Choice LinuxVpnConnection::providerChoice() const {
    const auto engine = TunnelEngineSetting::fromEnvironment();
    auto choice =
        environment_.providerProgram.isEmpty()
            ? ProviderInstallation::standard().choose(engine, processHasNetworkPrivilege())
            : ProviderInstallation::Choice{environment_.providerProgram, std::nullopt};
    const auto& program = choice.program;
    if (!environment_.providerProgram.isEmpty()) {
        if (!engine.isAvailable()) {
            choice.problem = engine.problem;
        } else if (engine.kind == TunnelEngineSetting::Kind::program &&
                   QFileInfo::exists(program) && !programGetsNetworkPrivilege(program)) {
            choice.problem =
                QStringLiteral("The tunnel provider %1 holds no network privilege; the "
                               "privileged part is installed with: %2")
                    .arg(program, ProviderInstallation::installCommand());
        }
    }
    if (!choice.problem) {
        choice.problem = ProviderInstallation::ownerFolderProblem(program, engine);
    }
    return choice;
}

CleanUpSchedule::Start LinuxVpnConnection::startCleanUp(std::function<void(int)> ended) {
    // A provider that died may have left its network set-up; only its program
    // may remove it, and only it can tell from the kernel whether there is any.
    // Without the owner folder it could not take the lock; nothing of a
    // tunnel stays where the folder went with a restart.
    const auto program = providerChoice().program;
    // Reporting unavailable, not failed, keeps the request due without showing a leftover or
    // starting the retry delays.
    if (!QFileInfo(program).isExecutable() ||
        ProviderInstallation::ownerFolderProblem(program, TunnelEngineSetting::fromEnvironment())) {
        return CleanUpSchedule::Start::unavailable;
    }
    auto options = DetachedProcessOptions::loggingTo(environment_.helperLog);
    options.onExit = std::move(ended);
    return startDetachedProcess(program,
                                {QStringLiteral("--clean-up"), QStringLiteral("--wait-for-owner"),
                                 QStringLiteral("--socket"), environment_.socketPath,
                                 QStringLiteral("--state-folder"), environment_.stateFolder},
                                QStringLiteral("/"), std::move(options))
               ? CleanUpSchedule::Start::started
               : CleanUpSchedule::Start::failed;
}

void LinuxVpnConnection::cleanUpAfterEnd() {
    cleanUp_.request();
    cleanUp_.runIfDue();
}

// Without a log file the output is looked up in the journal by the program's file name, so a
// program called tovani-tunnel gives "journalctl -t tovani-tunnel".
QString LinuxVpnConnection::providerLogPlace() const {
    return environment_.helperLog.isEmpty()
               ? QStringLiteral("journalctl -t %1")
                     .arg(QFileInfo(providerChoice().program).fileName())
               : environment_.helperLog;
}

// Asked afresh at each exit and when a retry's wait ends, because a start, a new channel or a
// changed on-demand rule in between must stop the retries.
bool LinuxVpnConnection::retriesCleanUp() const {
    return stored_ && !stored_->connectsOnDemand() && !launching_ &&
           !(channel_ && channel_->isOpen());
}

void LinuxVpnConnection::forgetCleanUp() {
    cleanUp_.forget();
    setLeftover(std::nullopt);
    setRefusal(std::nullopt);
}

// Connects to the provider's socket, checks who is at the other end, then waits for the first
// state frame. True means channel_ is open and the status is already applied; each of the two
// waits has its own time limit of 2 s.
QCoro::Task<bool> LinuxVpnConnection::attach(QPointer<LinuxVpnConnection> self) {
    if (!self) {
        co_return false;
    }
    if (self->channel_ && self->channel_->isOpen()) {
        co_return true;
    }
    auto* socket = new QLocalSocket(self);
    Completion<bool> connected;
    QObject::connect(socket, &QLocalSocket::connected, socket,
                     [connected]() mutable { connected.complete(true); });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket,
                     [connected]() mutable { connected.complete(false); });
    // Three events can end the wait: connected, a socket error or this timer. Each holds its own
    // copy of the completion, so none refers to this coroutine's locals.
    auto timer =
        self->clock_.schedule(kAttachTimeout, [connected]() mutable { connected.complete(false); });
    socket->connectToServer(self->environment_.socketPath);
    const bool reached = co_await connected;
    timer.reset();
    // Checked before the socket is touched: the socket is a child of the connection and is gone
    // with it.
    if (!self) {
        co_return false;
    }
    if (!reached) {
        socket->deleteLater();
        co_return false;
    }

    auto* channel = new ProviderChannel(socket, self);
    // The owner is compared before channel_ is set and before any frame handler is connected, so a
    // provider of another user cannot change the status or the leftovers shown.
    const auto peer = channel->peer();
    if (!peer || peer->uid != self->environment_.peerUserId) {
        qCWarning(lcNetext) << "refusing a tunnel provider socket of another user:"
                            << self->environment_.socketPath;
        channel->abort();
        channel->deleteLater();
        co_return false;
    }
    // From here the provider speaks for the tunnel, so what was remembered of the previous end is
    // dropped: the kept kill switch, the restart check, and the leftover and refusal shown.
    self->channel_ = channel;
    self->lastEndRequested_ = false;
    self->killSwitchKept_ = false;
    self->restartCheck_.reset();
    self->setKillSwitchHolds(false);
    self->forgetCleanUp();
    // Connected before the waiting handlers below. Qt calls slots in the order of connection, so
    // onFrame() has applied the state frame by the time the wait ends.
    QObject::connect(channel, &ProviderChannel::frameReceived, self.data(),
                     &LinuxVpnConnection::onFrame);
    QObject::connect(channel, &ProviderChannel::closed, self.data(), &LinuxVpnConnection::onClosed);

    Completion<bool> stated;
    auto onState = QObject::connect(channel, &ProviderChannel::frameReceived, channel,
                                    [stated](const QJsonObject& frame) mutable {
                                        if (frame.value(frames::type) == frames::state) {
                                            stated.complete(true);
                                        }
                                    });
    // The context object is the channel, not the connection, so the disconnect in forgetChannel()
    // leaves this handler in place and a close still ends the wait.
    auto onClose = QObject::connect(channel, &ProviderChannel::closed, channel,
                                    [stated]() mutable { stated.complete(false); });
    timer = self->clock_.schedule(kAttachTimeout, [stated]() mutable { stated.complete(false); });
    const bool gotState = co_await stated;
    timer.reset();
    QObject::disconnect(onState);
    QObject::disconnect(onClose);
    if (!self) {
        co_return false;
    }
    if (!gotState) {
        // If onClosed() ran during the wait, channel_ no longer points here and the channel is
        // already on its way to deletion.
        if (self->channel_ == channel) {
            qCWarning(lcNetext) << "the tunnel provider did not tell its status";
            channel->abort();
        }
        co_return false;
    }
    // The channel may have been closed or replaced between the state frame and this point.
    co_return self->channel_ == channel;
}

// Returns an error for what can be found out before the launch, and leaves the connection's status
// and channel as they were in that case. After that, nullopt only means that the launch is under
// way; its outcome arrives as a status.
std::optional<NetextError> LinuxVpnConnection::startVPNTunnel(const QVariantMap& options) {
    if (auto refusal = startRefusal(stored_)) {
        return refusal;
    }
    // A start while the tunnel is coming up, running or going down is accepted and does nothing.
    if (launching_ || (status() != VpnStatus::invalid && status() != VpnStatus::disconnected)) {
        return std::nullopt;
    }
    const auto choice = providerChoice();
    if (choice.problem) {
        return NetextError{NetextError::Code::connectionFailed, *choice.problem};
    }
    const auto& program = choice.program;
    if (program == ProviderInstallation::standard().installedProgram &&
        qEnvironmentVariableIsSet("TOVANI_ENGINE")) {
        qCWarning(lcNetext) << "TOVANI_ENGINE is ignored: the privileged tunnel runs the engine "
                               "its install names in"
                            << TunnelEngineSetting::installedSettingPath();
    }
    const auto json = QJsonObject::fromVariantMap(options);
    // The options travel later in a start frame, and half the frame limit leaves room for the rest
    // of it. Checked here because the caller can still be given an error; after the launch there
    // is no return value left.
    if (QJsonDocument(json).toJson(QJsonDocument::Compact).size() >
        ProviderChannel::maxFrameSize / 2) {
        return refused(QStringLiteral("The tunnel start options are too large."));
    }
    QString problem;
    if (!ensurePrivateFolder(environment_.runtimeFolder, &problem) ||
        !QDir().mkpath(environment_.stateFolder)) {
        return NetextError{
            NetextError::Code::connectionFailed,
            QStringLiteral("The tunnel provider cannot be started: %1").arg(problem)};
    }
    const QStringList arguments{QStringLiteral("--socket"), environment_.socketPath,
                                QStringLiteral("--state-folder"), environment_.stateFolder};
    const auto pid =
        startDetachedProcess(program, arguments, QStringLiteral("/"),
                             DetachedProcessOptions::loggingTo(environment_.helperLog));
    if (!pid) {
        return NetextError{
            NetextError::Code::connectionFailed,
            QStringLiteral("The tunnel provider program could not be started: %1").arg(program)};
    }
    // A provider whose tunnel ended may still be on its way out: the new one
    // takes the socket, and nothing more is said to the old one.
    auto handlers = std::exchange(handlers_, {});
    // Also cuts the old channel's signals, so its late close cannot reach onClosed() and be taken
    // for the end of the new provider.
    forgetChannel();
    launching_ = true;
    stopRequested_ = false;
    killSwitchKept_ = false;
    restartCheck_.reset();
    setKillSwitchHolds(false);
    forgetCleanUp();
    setStatus(VpnStatus::connecting);
    // A sender told may ask anything of this connection, which is launching by now.
    answerNothing(std::move(handlers));
    spawn(launch(QPointer<LinuxVpnConnection>(this), json, *pid));
    return std::nullopt;
}

QCoro::Task<void> LinuxVpnConnection::launch(QPointer<LinuxVpnConnection> self, QJsonObject options,
                                             qint64 pid) {
    // The deadline is checked between attempts, not during them. Refused connections come back
    // quickly and are repeated every 50 ms, but an attempt begun at 9.9 s may use both 2 s waits
    // of attach() and end near 13.9 s.
    const auto deadline = self->clock_.now() + kLaunchDeadline;
    while (!co_await attach(self)) {
        if (!self) {
            co_return;
        }
        // A dead process ends the loop before the deadline, since nothing will open the socket any
        // more.
        if (self->stopRequested_ || !processAlive(pid) || self->clock_.now() >= deadline) {
            if (processAlive(pid)) {
                ::kill(pid_t(pid), SIGTERM);
            }
            const bool unasked = !self->stopRequested_;
            if (unasked) {
                qCWarning(lcNetext) << "the tunnel provider did not come up";
            }
            // Must be cleared before retriesCleanUp() is asked below, which is false during a
            // launch.
            self->launching_ = false;
            self->stopRequested_ = false;
            self->setStatus(self->stored_ ? VpnStatus::disconnected : VpnStatus::invalid);
            if (unasked && self->retriesCleanUp()) {
                self->cleanUpAfterEnd();
            }
            co_return;
        }
        co_await self->clock_.sleep(kLaunchPoll);
        if (!self) {
            co_return;
        }
    }
    if (!self) {
        co_return;
    }
    self->launching_ = false;
    // A stop asked for during the launch had no channel to go to, so it is sent now.
    // stopRequested_ has to be cleared first, because requestStop() ignores a call while it is
    // set. A configuration removed in the meantime ends the same way.
    if (self->stopRequested_ || !self->stored_) {
        self->stopRequested_ = false;
        self->requestStop();
    } else {
        self->channel_->send(
            QJsonObject{{frames::type, frames::start}, {frames::options, options}});
    }
}

void LinuxVpnConnection::stopVPNTunnel() {
    requestStop();
}

// During a launch the wish is only noted and launch() acts on it. Otherwise the provider is asked
// by a frame and given 10 s before it is killed.
void LinuxVpnConnection::requestStop() {
    if (launching_) {
        if (!stopRequested_) {
            stopRequested_ = true;
            setStatus(stored_ ? VpnStatus::disconnecting : VpnStatus::invalid);
        }
        return;
    }
    // A repeated stop returns here, so it neither sends a second frame nor moves the deadline.
    if (!channel_ || !channel_->isOpen() || stopRequested_ || status() == VpnStatus::disconnected) {
        return;
    }
    stopRequested_ = true;
    channel_->send(QJsonObject{{frames::type, frames::stop}});
    setStatus(stored_ ? VpnStatus::disconnecting : VpnStatus::invalid);
    const auto peer = channel_->peer();
    // Kept in a member so that forgetChannel() can cancel it: once the channel has closed, the
    // process id may belong to another process.
    stopDeadline_ = clock_.schedule(kStopDeadline, [this, peer] {
        if (channel_ && channel_->isOpen() && peer) {
            qCWarning(lcNetext) << "the tunnel provider did not stop; killing it";
            ::kill(pid_t(peer->pid), SIGKILL);
        }
    });
}

// An error returned here means the handler is not called. An accepted message gets its reply, or
// nullopt when the channel closes or a new start replaces the provider.
std::optional<NetextError> LinuxVpnConnection::sendProviderMessage(const QByteArray& message,
                                                                   ResponseHandler handler) {
    // The limit is on the raw bytes. Base64 makes the frame a third longer: 8,388,608 bytes become
    // 11,184,812 characters.
    if (message.size() > kMaxMessageSize) {
        return refused(QStringLiteral("The provider message is too large."));
    }
    if (launching_ || !channel_ || !channel_->isOpen() || status() == VpnStatus::invalid ||
        status() == VpnStatus::disconnected) {
        return refused(QStringLiteral("The tunnel provider is not running."));
    }
    const auto id = nextMessageId_++;
    if (!channel_->send(QJsonObject{{frames::type, frames::message},
                                    {frames::id, id},
                                    {frames::data, QString::fromLatin1(message.toBase64())}})) {
        return refused(QStringLiteral("The tunnel provider is not running."));
    }
    // Registered after the send has succeeded, so a refused message leaves no handler behind.
    handlers_[id] = std::move(handler);
    return std::nullopt;
}

void LinuxVpnConnection::onFrame(const QJsonObject& frame) {
    const auto type = frame.value(frames::type).toString();
    if (type == frames::state) {
        const auto reason = frame.value(frames::reason).toString();
        if (!reason.isEmpty()) {
            qCWarning(lcNetext).noquote() << "tunnel provider:" << reason;
        }
        // The details of the end are taken first, because applyProviderStatus() leads to
        // noteEnd(), which reads lastEndRequested_. A frame without the requested field counts as
        // an end nobody asked for.
        if (frame.value(frames::status).toInt(-1) == int(VpnStatus::disconnected)) {
            lastEndRequested_ = frame.value(frames::requested).toBool();
            // A refused start is told alone; a leftover in the same frame is not looked at.
            if (const auto refusedBy = frame.value(frames::refusedBy); refusedBy.isObject()) {
                setRefusal(refusalOf(refusedBy.toObject()));
            } else if (const auto leftBehind = frame.value(frames::leftBehind);
                       leftBehind.isObject()) {
                const auto leftover = leftoverOf(leftBehind.toObject());
                qCWarning(lcNetext).noquote()
                    << "the tunnel's end left part of its network set-up:" << leftover.what;
                setLeftover(leftover);
            }
        }
        applyProviderStatus(frame.value(frames::status).toInt(-1),
                            frame.value(frames::connectedDate));
    } else if (type == frames::reply) {
        // A reply with an unknown id, such as a second one to the same message, is dropped.
        const auto found = handlers_.find(jsonInt64(frame.value(frames::id)).value_or(-1));
        if (found == handlers_.end()) {
            return;
        }
        // Moved out and erased before the call, since the handler may send another message and so
        // change handlers_.
        auto handler = std::move(found->second);
        handlers_.erase(found);
        // Missing data and broken Base64 both give nullopt, while an empty string decodes to an
        // empty array, so a handler can tell an empty reply from none.
        std::optional<QByteArray> data;
        if (frame.value(frames::data).isString()) {
            auto decoded =
                QByteArray::fromBase64Encoding(frame.value(frames::data).toString().toLatin1(),
                                               QByteArray::AbortOnBase64DecodingErrors);
            if (decoded) {
                data = std::move(*decoded);
            }
        }
        if (handler) {
            handler(std::move(data));
        }
    }
}

TunnelRefusal LinuxVpnConnection::refusalOf(const QJsonObject& refusedBy) const {
    TunnelRefusal refusal;
    // The range is checked before the narrowing cast: 4294967296 would otherwise wrap to user 0.
    // An id outside it leaves userId unset and is logged as unknown.
    if (const auto user = jsonInt64(refusedBy.value(frames::user));
        user && *user >= 0 && *user <= std::numeric_limits<uint>::max()) {
        refusal.userId = uint(*user);
        refusal.sameUser = *user == environment_.peerUserId;
    }
    // Told nothing, it is taken for live: no command is offered that could lift it.
    refusal.live = refusedBy.value(frames::live).toBool(true);
    if (!refusal.live) {
        refusal.command = ProviderInstallation::administratorCleanUpCommand();
    }
    qCWarning(lcNetext).noquote()
        << QStringLiteral("the start was refused: another tunnel holds the network set-up (uid "
                          "%1, %2)")
               .arg(refusal.userId ? QString::number(*refusal.userId) : QStringLiteral("unknown"),
                    refusal.live ? QStringLiteral("live") : QStringLiteral("ended"));
    return refusal;
}

void LinuxVpnConnection::applyProviderStatus(int rawStatus, const QJsonValue& connectedDate) {
    // Drops a missing status, which arrives as -1, and any other number outside the range, so the
    // cast below yields a known value.
    if (rawStatus < int(VpnStatus::disconnected) || rawStatus > int(VpnStatus::disconnecting)) {
        return;
    }
    auto status = VpnStatus(rawStatus);
    if (!stored_) {
        setStatus(VpnStatus::invalid);
        return;
    }
    if (status == VpnStatus::disconnected) {
        // noteEnd() looks at the status as it was before the end, so it must run before showDown()
        // changes it.
        noteEnd();
        showDown();
        return;
    }
    // A provider may still report progress it made before the stop reached it; the status shown
    // does not go back from disconnecting.
    if (stopRequested_ && isActive(status)) {
        status = VpnStatus::disconnecting;
    }
    std::optional<QDateTime> date;
    if (const auto milliseconds = jsonInt64(connectedDate)) {
        date = QDateTime::fromMSecsSinceEpoch(*milliseconds, Qt::UTC);
    }
    setStatus(status, date);
}

// Handlers are taken out first and answered last, so one that calls back into the connection finds
// the channel forgotten and the status settled.
void LinuxVpnConnection::onClosed() {
    auto handlers = std::exchange(handlers_, {});
    forgetChannel();
    // A channel that closes during a launch is left to launch(), whose next attempt opens a new
    // one.
    if (!launching_) {
        stopRequested_ = false;
        noteEnd();
        showDown();
        // An end nobody asked for (a crash) may leave the whole set-up, and
        // one the provider could not finish leaves part of it; with the kill
        // switch off nothing is meant to stay. The clean-up goes on until the
        // kernel shows it gone, whoever removes it. A refused start set up
        // nothing.
        if ((!lastEndRequested_ || leftover()) && !refusal() && retriesCleanUp()) {
            cleanUpAfterEnd();
        }
    }
    answerNothing(std::move(handlers));
}

void LinuxVpnConnection::noteEnd() {
    // The disconnected frame and the close that follows both come here. Once the first has moved
    // the status to disconnected, the second changes nothing.
    if (isActive(status())) {
        killSwitchKept_ = !lastEndRequested_;
    }
}

// Chooses what an ended tunnel looks like. With the on-demand rule on, an unexpected end and a
// running supervisor that has not given up, it shows connecting and looks again after 1 s. Had the
// supervisor given up, it would show disconnected with the kill switch holding. With the rule off,
// it is plainly disconnected.
void LinuxVpnConnection::showDown() {
    const SupervisorRecord record(environment_.runtimeFolder);
    const auto identifier = QFileInfo(environment_.socketPath).completeBaseName();
    const bool ruleOn = !environment_.supervising && stored_ && stored_->connectsOnDemand();
    const bool gaveUp = ruleOn && record.gaveUp(identifier);
    killSwitchKept_ = ruleOn && (killSwitchKept_ || gaveUp);
    const bool restarting = killSwitchKept_ && !gaveUp && record.supervisorRuns();
    if (restarting) {
        setStatus(VpnStatus::connecting);
        if (!restartCheck_) {
            restartCheck_ = clock_.schedule(kRestartCheck, [this] {
                // Cleared before settle(), whose failed attach comes back to showDown() and must
                // be able to set the next check. A successful attach ends the chain.
                restartCheck_.reset();
                spawn(settle(QPointer<LinuxVpnConnection>(this)));
            });
        }
    } else {
        restartCheck_.reset();
        setStatus(stored_ ? VpnStatus::disconnected : VpnStatus::invalid);
    }
    // While a restart is expected the status already says connecting, so the kill switch is not
    // shown as holding.
    setKillSwitchHolds(killSwitchKept_ && !restarting);
}

// Takes the map by value, so handlers that send new messages change handlers_ and not the map
// being walked.
void LinuxVpnConnection::answerNothing(std::map<qint64, ResponseHandler> handlers) {
    for (auto& [id, handler] : handlers) {
        if (handler) {
            handler(std::nullopt);
        }
    }
}

void LinuxVpnConnection::forgetChannel() {
    stopDeadline_.reset();
    if (channel_) {
        // Disconnected first so that no further frame or close arrives. The deletion is deferred
        // because onClosed() calls this from within the channel's own signal.
        channel_->disconnect(this);
        channel_->deleteLater();
        channel_ = nullptr;
    }
}

} // namespace tovani::platform
