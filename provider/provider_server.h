#pragma once

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>

#include <memory>

#include "platform/runtime/clock.h"
#include "platform/netext/wire/provider_channel.h"
#include "provider/packet_tunnel_provider.h"

namespace tovani::provider {

// The provider's socket: accepts connections of one user only (checked by
// the kernel's peer credentials), tells every client the status on arrival
// and on each change, and passes start, stop and messages to the provider.
// When the tunnel has ended it stops listening, tells the clients, and
// reports `finished` once no removal of the kept state a stop asked for still
// waits for the keychain (whose time-out bounds it).
class ProviderServer final : public QObject {
    Q_OBJECT
public:
    // Without start options within this time the provider gives up.
    static constexpr platform::Millis startDeadline = std::chrono::seconds(30);

    ProviderServer(PacketTunnelProvider& provider, uint allowedUserId, platform::Clock& clock,
                   QObject* parent = nullptr);

    // False with a reason when another provider answers at `socketPath` or
    // the socket cannot be made.
    bool listen(const QString& socketPath, QString* error);

signals:
    void finished();

private:
    static QCoro::Task<> answer(QPointer<ProviderServer> self,
                                QPointer<platform::ProviderChannel> client, double id,
                                QByteArray message);
    void onNewConnection();
    void onFrame(platform::ProviderChannel* client, const QJsonObject& frame);
    void onStatusChanged();
    QJsonObject stateFrame() const;
    void finish();
    // Reports `finished` once, when the removal of the kept state has ended.
    void done();
    void onRunningStateSettled();

    PacketTunnelProvider& provider_;
    uint allowedUserId_;
    platform::Clock& clock_;
    QLocalServer server_;
    QList<QPointer<platform::ProviderChannel>> clients_;
    std::unique_ptr<platform::TimerHandle> startTimer_;
    std::unique_ptr<platform::TimerHandle> flushTimer_;
    bool finishing_ = false;
    bool done_ = false;
};

} // namespace tovani::provider
