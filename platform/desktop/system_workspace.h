#pragma once

#include <QDBusConnection>

#include <chrono>
#include <memory>

#include "platform/desktop/workspace.h"
#include "platform/runtime/real_clock.h"

namespace tovani::platform {

// The desktop's workspace: URLs go to xdg-open, wake comes from logind's
// PrepareForSleep(false) on the given bus (the system bus by default;
// without a bus there are no wake events), and became-active from the Qt
// application's state (a GUI application only).
class SystemWorkspace final : public Workspace {
    Q_OBJECT
public:
    // How long xdg-open may take to give up on a URL: one that still runs
    // then has started a handler that did not return yet.
    static constexpr std::chrono::seconds kHandlerStartTime{5};

    explicit SystemWorkspace(QDBusConnection bus = QDBusConnection::systemBus(),
                             Clock& clock = RealClock::shared(), QObject* parent = nullptr);
    ~SystemWorkspace() override;

    // Runs xdg-open with the URL as its one argument and waits for it to
    // answer; its output is thrown away and no log line names the URL, which
    // may carry personal details (a support e-mail's body) or a sign-in's
    // state. Without xdg-open, a web link goes to Qt's own search for a
    // browser, whose messages are dropped for they name the URL, and a mail
    // link fails.
    QCoro::Task<bool> openURL(QUrl url) override;

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    struct ExitRelay;

    Clock& clock_;
    std::shared_ptr<ExitRelay> relay_;
};

} // namespace tovani::platform
