#include "platform/desktop/system_workspace.h"

#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace tovani::platform {

namespace {
Q_LOGGING_CATEGORY(lcWorkspace, "tovani.workspace")
const auto kLogind = QStringLiteral("org.freedesktop.login1");
} // namespace

SystemWorkspace::SystemWorkspace(QDBusConnection bus, QObject* parent) : Workspace(parent) {
    // Without logind the app runs on; it only misses the wake-up resync.
    if (!bus.isConnected()) {
        qCInfo(lcWorkspace) << "No system bus: wake from sleep is not noticed";
    } else if (!bus.interface() || !bus.interface()->isServiceRegistered(kLogind)) {
        qCInfo(lcWorkspace) << "No logind on the system bus: wake from sleep is not noticed";
    }
    if (bus.isConnected()) {
        bus.connect(kLogind, QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"),
                    QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    }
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
    if (!sleeping) {
        emit didWake();
    }
}

} // namespace tovani::platform
