/*
 * Turns desktop events into workspace signals: a login1 message becomes didWake, and Qt's
 * application state becomes didBecomeActive. URLs are handed to QDesktopServices.
 */
#include "platform/system_workspace.h"

#include <QDesktopServices>
#include <QGuiApplication>

namespace tovani::platform {

SystemWorkspace::SystemWorkspace(QDBusConnection bus, QObject* parent) : Workspace(parent) {
    if (bus.isConnected()) {
        bus.connect(QStringLiteral("org.freedesktop.login1"),
                    QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"),
                    QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    }
    // The cast gives null without a QGuiApplication, so one must exist before this object for
    // didBecomeActive to be emitted.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) {
                        emit didBecomeActive();
                    }
                });
    }
}

bool SystemWorkspace::openURL(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void SystemWorkspace::onPrepareForSleep(bool sleeping) {
    // login1 sends true before sleep and false after resume.
    if (!sleeping) {
        emit didWake();
    }
}

} // namespace tovani::platform
