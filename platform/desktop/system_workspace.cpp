#include "platform/desktop/system_workspace.h"

#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <atomic>

#include "platform/os/detached_process.h"
#include "platform/runtime/completion.h"

namespace tovani::platform {

namespace {
Q_LOGGING_CATEGORY(lcWorkspace, "tovani.workspace")
const auto kLogind = QStringLiteral("org.freedesktop.login1");

bool isWebLink(const QUrl& url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// Qt's search for a browser names the whole URL in its messages (no browser
// found, a launch that failed, the platform without one), and a sign-in
// page's URL carries its state: while it runs, this thread's messages are
// dropped and other threads' pass on.
thread_local bool quietThread = false;
std::atomic<QtMessageHandler> passOn{nullptr};

void dropOnQuietThread(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Another thread's message may come before the handler it goes on to is known.
    if (const auto next = passOn.load(); !quietThread && next) {
        next(type, context, message);
    }
}

bool openWithQt(const QUrl& url) {
    passOn = qInstallMessageHandler(dropOnQuietThread);
    quietThread = true;
    const bool opened = QDesktopServices::openUrl(url);
    quietThread = false;
    qInstallMessageHandler(passOn.load());
    return opened;
}
} // namespace

// Carries xdg-open's exit from the thread that collects it to the workspace's
// thread, for as long as the workspace exists.
struct SystemWorkspace::ExitRelay {
    QMutex mutex;
    SystemWorkspace* target = nullptr;
};

SystemWorkspace::SystemWorkspace(QDBusConnection bus, Clock& clock, QObject* parent)
    : Workspace(parent), clock_(clock), relay_(std::make_shared<ExitRelay>()) {
    relay_->target = this;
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

SystemWorkspace::~SystemWorkspace() {
    const QMutexLocker lock(&relay_->mutex);
    relay_->target = nullptr;
}

QCoro::Task<bool> SystemWorkspace::openURL(QUrl url) {
    const QString scheme = url.scheme();
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // Qt looks for a browser by name too; for a mail link it has nothing
        // but xdg-open's kind.
        if (isWebLink(url) && openWithQt(url)) {
            co_return true;
        }
        qCWarning(lcWorkspace) << "Cannot open a" << scheme << "link: xdg-open is not installed";
        co_return false;
    }

    Completion<bool> taken;
    const auto relay = relay_;
    DetachedProcessOptions options;
    options.output = DetachedProcessOptions::Output::discard;
    options.onExit = [relay, taken](int exitCode) {
        const QMutexLocker lock(&relay->mutex);
        if (relay->target) {
            QMetaObject::invokeMethod(
                relay->target, [taken, exitCode]() mutable { taken.complete(exitCode == 0); },
                Qt::QueuedConnection);
        }
    };
    if (!startDetachedProcess(opener, {QString::fromLatin1(url.toEncoded())}, QDir::homePath(),
                              std::move(options))) {
        qCWarning(lcWorkspace) << "Cannot open a" << scheme << "link: xdg-open did not start";
        co_return false;
    }
    const auto stillRunning =
        clock_.schedule(kHandlerStartTime, [taken]() mutable { taken.complete(true); });
    const bool opened = co_await taken;
    if (!opened) {
        qCWarning(lcWorkspace) << "Cannot open a" << scheme
                               << "link: xdg-open found no program for it";
    }
    co_return opened;
}

void SystemWorkspace::onPrepareForSleep(bool sleeping) {
    if (!sleeping) {
        emit didWake();
    }
}

} // namespace tovani::platform
