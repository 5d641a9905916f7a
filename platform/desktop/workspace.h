#pragma once

#include <QObject>
#include <QUrl>

namespace tovani::platform {

// The desktop around the application: opening URLs, and the notifications
// that the computer woke from sleep and that the application became active.
// Signals come on the main thread.
class Workspace : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // True when a handler took the URL.
    virtual bool openURL(const QUrl& url) = 0;

signals:
    void didWake();
    void didBecomeActive();
};

} // namespace tovani::platform
