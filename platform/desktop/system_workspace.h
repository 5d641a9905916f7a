#pragma once

#include <QDBusConnection>

#include "platform/desktop/workspace.h"

namespace tovani::platform {

// The desktop's workspace: URLs go to the desktop's handlers, wake comes from
// logind's PrepareForSleep(false) on the given bus (the system bus by
// default; without a bus there are no wake events), and became-active from
// the Qt application's state (a GUI application only).
class SystemWorkspace final : public Workspace {
    Q_OBJECT
public:
    explicit SystemWorkspace(QDBusConnection bus = QDBusConnection::systemBus(),
                             QObject* parent = nullptr);

    bool openURL(const QUrl& url) override;

private slots:
    void onPrepareForSleep(bool sleeping);
};

} // namespace tovani::platform
