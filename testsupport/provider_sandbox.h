#pragma once

#include <QDir>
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
            QLocalSocket socket;
            socket.connectToServer(folder.filePath(name));
            if (socket.waitForConnected(500)) {
                if (const auto peer = platform::PeerCredentials::of(socket.socketDescriptor())) {
                    ::kill(pid_t(peer->pid), SIGKILL);
                }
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

    QTemporaryDir data;
    // Socket paths must stay short.
    QTemporaryDir runtime{QStringLiteral("/tmp/tvn-XXXXXX")};

private:
    QByteArray savedEngine_;
};

} // namespace tovani::testing
