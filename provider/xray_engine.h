#pragma once

#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>

#include "platform/clock.h"
#include "provider/tunnel_engine.h"

namespace tovani::provider {

// An Xray-compatible engine program, run as "<program> run -config stdin:".
// The configuration, after its local inbounds were moved to free loopback
// ports, goes through the program's standard input, never its command line or
// environment; the program's own output is discarded, since it may quote the
// configuration. Counters come from the engine's metrics endpoint.
class XrayEngine final : public TunnelEngine {
    Q_OBJECT
public:
    XrayEngine(QString program, platform::Clock& clock, QObject* parent = nullptr);
    ~XrayEngine() override;

    QCoro::Task<std::optional<QString>> start(QString config) override;
    QCoro::Task<> stop() override;
    bool isRunning() const override { return running_; }
    QCoro::Task<EngineCounters> counters() override;

private:
    static QCoro::Task<std::optional<QString>> run(QPointer<XrayEngine> self, QString config);
    static QCoro::Task<> end(QPointer<XrayEngine> self);
    static QCoro::Task<EngineCounters> readCounters(QPointer<XrayEngine> self);
    void onFinished(int exitCode, QProcess::ExitStatus status);

    QString program_;
    platform::Clock& clock_;
    QNetworkAccessManager network_;
    QPointer<QProcess> process_;
    bool running_ = false;
    std::optional<int> metricsPort_;
};

// The counts in the engine's metrics answer (the body of its "/debug/vars"):
// the traffic of the "block" outbound is blocked, that of every other outbound
// up or down. A count the answer does not give, or gives as a negative number,
// is zero; sums stop at the largest 64-bit count.
EngineCounters countersFromMetrics(const QByteArray& body);

} // namespace tovani::provider
