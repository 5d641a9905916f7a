#pragma once

#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace tovani::platform {

// The desktop around the application: opening URLs, and the notifications
// that the computer woke from sleep and that the application became active.
// Signals come on the main thread.
class Workspace : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Hands the URL to the desktop's handler for its scheme; true when one
    // took it, false when the desktop has none (no web browser for an http
    // link, no mail program for a mailto link). Main thread.
    virtual QCoro::Task<bool> openURL(QUrl url) = 0;

signals:
    void didWake();
    void didBecomeActive();
};

} // namespace tovani::platform
