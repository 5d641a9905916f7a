#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tovani::provider {

// Cumulative byte counts of one engine run.
struct EngineCounters {
    qint64 up = 0;
    qint64 down = 0;
    qint64 blocked = 0;
};

// The program that carries the tunnel's traffic for one configuration at a time.
class TunnelEngine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Why the engine will not run `config`, or nothing. Asked before anything
    // of the host is set up for it; `start` refuses such a configuration too.
    virtual std::optional<QString> refusal(const QString& config) const {
        Q_UNUSED(config);
        return std::nullopt;
    }
    // Runs the engine on `config` (stopping a previous run first). Nothing once
    // it runs, else why it could not start.
    virtual QCoro::Task<std::optional<QString>> start(QString config) = 0;
    // Ends the current run; `died` is not emitted for it.
    virtual QCoro::Task<> stop() = 0;
    virtual bool isRunning() const = 0;
    // Whether the running engine still answers; by default whether it runs.
    virtual QCoro::Task<bool> checkHealth() { co_return isRunning(); }
    // The counts of the current run; zeros when it does not run or cannot tell.
    virtual QCoro::Task<EngineCounters> counters() = 0;
    // Ends the current run as if it had failed; only the simulated engine
    // accepts this (for tests and development runs).
    virtual bool simulateFailure() { return false; }

    // Keeps other users away from the loopback ports an engine run listens
    // on: nothing when they are kept away, else why not.
    using LocalPortGuard = std::function<std::optional<QString>(const QList<quint16>& ports)>;
    // An engine with local inbounds hands `guard` their ports before every
    // run listens, and runs only when it succeeds.
    void guardLocalPorts(LocalPortGuard guard) { localPortGuard_ = std::move(guard); }

protected:
    // What the guard says of `ports`; nothing when there is no guard.
    std::optional<QString> guardPorts(const QList<quint16>& ports) const {
        return localPortGuard_ ? localPortGuard_(ports) : std::nullopt;
    }

signals:
    // A running engine ended by itself.
    void died(const QString& reason);

private:
    LocalPortGuard localPortGuard_;
};

} // namespace tovani::provider
