/*
 * Makes the app's windows from QML on first use and afterwards only shows or hides them. Requests
 * arrive as signals of the model or as direct calls, and end in bringForward(). make() installs
 * the shell as event filter on every window it builds, which is how quit keys and the closing of
 * the main window reach the model. When make() fails the window pointer stays null, so the next
 * request tries again.
 */
#include "app/shell/app_shell.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include "app/ui/model/core_model.h"

namespace tovani::ui {

namespace {
Q_LOGGING_CATEGORY(lcShell, "ui.shell")
}

AppShell::AppShell(QQmlEngine& engine, CoreModel& model, QObject* parent)
    : QObject(parent), engine_(engine), model_(model) {
    QObject::connect(&model_, &CoreModel::mainWindowRequested, this, [this] { showMainWindow(); });
    QObject::connect(&model_, &CoreModel::settingsRequested, this, [this] { openSettings(); });
    // An alert or the devices sheet waits in the main window: bring it up.
    QObject::connect(&model_, &CoreModel::windowRequestChanged, this, [this] {
        // Asks for visibility rather than testing main_, because a closed window still exists but
        // is hidden.
        if (!isMainWindowVisible()) {
            showMainWindow();
        }
    });
}

// The windows are made without a parent, so the shell deletes them, and this must happen while the
// engine is alive. A window that is already gone has left its QPointer null, which delete accepts.
AppShell::~AppShell() {
    delete panel_;
    delete settings_;
    delete main_;
}

QQuickWindow* AppShell::make(const QString& type) {
    QQmlComponent component(&engine_);
    // The source is built in memory, for example "import Tovani" and "TrayPanel {}" on two lines;
    // the URL names it in error messages and is not loaded.
    component.setData(QStringLiteral("import Tovani\n%1 {}\n").arg(type).toUtf8(),
                      QUrl(QStringLiteral("qrc:/shell/%1.qml").arg(type)));
    auto* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        qCCritical(lcShell) << "Cannot make the window" << type << component.errorString();
        // Covers both failures: a null object when creation failed, and a root object that is not
        // a window.
        delete object;
        return nullptr;
    }
    window->installEventFilter(this);
    return window;
}

namespace {

// Ctrl+Q, and the desktop's own Quit keys where it names others.
bool isQuitKey(const QKeyEvent& key) {
    return key.keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q) ||
           key.matches(QKeySequence::Quit);
}

} // namespace

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && isQuitKey(*static_cast<QKeyEvent*>(event))) {
        model_.quit();
        return true;
    }
    // The close event is passed on, so the window still closes while the app quits. Closing the
    // settings window or the panel does not quit.
    if (event->type() == QEvent::Close && watched == main_ && quitsWithMainWindow_) {
        model_.quit();
    }
    return QObject::eventFilter(watched, event);
}

bool AppShell::isMainWindowVisible() const {
    for (auto* window : QGuiApplication::topLevelWindows()) {
        if (window->objectName().startsWith(QLatin1String("main")) && window->isVisible()) {
            return true;
        }
    }
    return false;
}

void AppShell::bringForward(QQuickWindow* window) {
    window->show();
    window->raise();
    window->requestActivate();
}

void AppShell::showMainWindow() {
    if (!main_) {
        main_ = make(QStringLiteral("MainWindow"));
        if (!main_) {
            return;
        }
        // Centred on creation only; later calls leave the position alone.
        if (auto* screen = QGuiApplication::primaryScreen()) {
            auto frame = main_->geometry();
            frame.moveCenter(screen->availableGeometry().center());
            main_->setPosition(frame.topLeft());
        }
        // Emitted before the window is brought forward, so the taskbar policy connected to it sets
        // the window flags first.
        emit mainWindowCreated(main_);
    }
    bringForward(main_);
    emit mainWindowShown();
}

void AppShell::openSettings() {
    if (!settings_) {
        settings_ = make(QStringLiteral("SettingsWindow"));
        if (!settings_) {
            return;
        }
        if (auto* screen = QGuiApplication::primaryScreen()) {
            auto frame = settings_->geometry();
            frame.moveCenter(screen->availableGeometry().center());
            settings_->setPosition(frame.topLeft());
        }
    }
    bringForward(settings_);
}

void AppShell::togglePanel(std::optional<QRect> anchor) {
    if (!panel_) {
        panel_ = make(QStringLiteral("TrayPanel"));
        if (!panel_) {
            return;
        }
    }
    if (panel_->isVisible()) {
        panel_->close();
        return;
    }
    const QPoint point = anchor ? anchor->center() : QCursor::pos();
    auto* screen = QGuiApplication::screenAt(point);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen ? screen->availableGeometry() : QRect(point, QSize(1, 1));
    const QSize size = panel_->size();
    // Below a tray at the top of the screen, above one at the bottom.
    const QRect icon = anchor ? *anchor : QRect(point, QSize(1, 1));
    // Example: an icon 24 pixels square at (1800, 1056) has bottom 1079, so y starts at 1083. With
    // a panel 400 high and an area ending at 1049 that does not fit, y becomes 1056 - 4 - 400 =
    // 652, and the clamp below lowers it to 649.
    int y = icon.bottom() + 4;
    if (y + size.height() > area.bottom()) {
        y = icon.top() - 4 - size.height();
    }
    int x = icon.center().x() - size.width() / 2;
    // std::clamp needs an upper bound no smaller than the lower one, hence the max: a panel wider
    // than the area sits at its left edge.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
    panel_->setPosition(x, y);
    bringForward(panel_);
}

} // namespace tovani::ui
