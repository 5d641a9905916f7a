#pragma once

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <csignal>

#include "platform/os/peer_credentials.h"

namespace tovani::testing {

// Folders of a test's own for the VPN service stand-in and the provider
// program, which runs with the simulated engine. A provider still running at
// the end (a failed test) is killed, so none is left behind.
class ProviderSandbox {
public:
    ProviderSandbox() : savedEngine_(qgetenv("TOVANI_ENGINE")) {
        qputenv("TOVANI_ENGINE", "simulate");
    }

    ~ProviderSandbox() {
        const QDir folder(runtimeFolder());
        for (const auto& name : folder.entryList({QStringLiteral("*.sock")}, QDir::System)) {
            if (const auto pid = providerPid(QFileInfo(name).completeBaseName())) {
                ::kill(pid_t(pid), SIGKILL);
            }
        }
        qputenv("TOVANI_ENGINE", savedEngine_);
    }

    ProviderSandbox(const ProviderSandbox&) = delete;
    ProviderSandbox& operator=(const ProviderSandbox&) = delete;

    bool isValid() const { return data.isValid() && runtime.isValid(); }
    // Where the providers' sockets live.
    QString runtimeFolder() const { return runtime.filePath(QStringLiteral("run")); }
    // What the providers and supervisors started here print, kept out of the journal.
    QString helperLog() const { return data.filePath(QStringLiteral("helpers.log")); }

    // The pid of the provider answering for configuration `identifier`, or 0.
    qint64 providerPid(const QString& identifier) const {
        QLocalSocket socket;
        socket.connectToServer(
            QDir(runtimeFolder()).filePath(identifier + QStringLiteral(".sock")));
        if (!socket.waitForConnected(2000)) {
            return 0;
        }
        const auto peer = platform::PeerCredentials::of(socket.socketDescriptor());
        return peer ? qint64(peer->pid) : 0;
    }

    QTemporaryDir data;
    // Socket paths must stay short.
    QTemporaryDir runtime{QStringLiteral("/tmp/tvn-XXXXXX")};

private:
    QByteArray savedEngine_;
};

} // namespace tovani::testing
