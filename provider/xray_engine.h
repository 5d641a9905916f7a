#pragma once

#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>

#include <memory>

#include "platform/netext/linux/trusted_file.h"
#include "platform/runtime/clock.h"
#include "provider/engine_output_log.h"
#include "provider/tunnel_engine.h"

namespace tovani::provider {

// An Xray-compatible engine program, run as "<program> run -config stdin:" in
// a process group of its own. Only configurations of the shapes the app builds
// are run, checked as they come and once more as edited. The configuration,
// after its local inbounds were moved to free
// loopback ports, its health inbound was given a login new at every start
// (and, when the host routes into the tunnel, its outbounds were given the
// mark that routes them around it), goes through the program's standard
// input, never its command line or environment. The local ports go to the
// port guard (see TunnelEngine) before the program starts. Its output goes to the
// provider's log, bounded and with the configuration's secrets removed. It
// counts as running once its health inbound accepts that login. Counters come
// from its metrics endpoint.
class XrayEngine final : public TunnelEngine {
    Q_OBJECT
public:
    // `outboundMark`: the mark of the engine's own connections, when the host
    // routes into the tunnel; the engine then needs network privilege, which it
    // keeps from this process. `trusted`: the checked program file that is run
    // instead of `program` (whose path is then never looked at again); a
    // process started with raised privilege runs no other.
    XrayEngine(QString program, platform::Clock& clock,
               std::optional<quint32> outboundMark = std::nullopt,
               std::shared_ptr<const platform::TrustedFile> trusted = nullptr,
               QObject* parent = nullptr);
    ~XrayEngine() override;

    // Why `config` is not of the builder's shapes (with this engine's mark), or nothing.
    std::optional<QString> refusal(const QString& config) const override;
    QCoro::Task<std::optional<QString>> start(QString config) override;
    QCoro::Task<> stop() override;
    bool isRunning() const override { return running_; }
    QCoro::Task<bool> checkHealth() override;
    QCoro::Task<EngineCounters> counters() override;

private:
    static QCoro::Task<std::optional<QString>> run(QPointer<XrayEngine> self, QString config);
    static QCoro::Task<> end(QPointer<XrayEngine> self);
    static QCoro::Task<EngineCounters> readCounters(QPointer<XrayEngine> self);
    static QCoro::Task<bool> healthAnswers(QPointer<XrayEngine> self, platform::Millis timeout);
    std::optional<QString> prepare(QString& config);
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void readOutput();

    QString program_;
    std::shared_ptr<const platform::TrustedFile> trusted_;
    platform::Clock& clock_;
    std::optional<quint32> outboundMark_;
    bool grantPrivilege_ = false;
    QNetworkAccessManager network_;
    QPointer<QProcess> process_;
    EngineOutputLog output_;
    bool running_ = false;
    std::optional<int> metricsPort_;
    std::optional<int> healthPort_;
    // The health inbound's login message of this run (RFC 1929).
    QByteArray healthLogin_;
};

// The counts in the engine's metrics answer (the body of its "/debug/vars"):
// the traffic of the "block" outbound is blocked, that of every other outbound
// up or down. A count the answer does not give, or gives as a negative number,
// is zero; sums stop at the largest 64-bit count.
EngineCounters countersFromMetrics(const QByteArray& body);

} // namespace tovani::provider
