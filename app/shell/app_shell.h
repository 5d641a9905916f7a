#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>

#include <optional>

class QQmlEngine;

namespace tovani::ui {

class CoreModel;

// The application's windows over one QML engine: the main window (object
// name "main"), the settings window and the tray panel. Each is made when
// first needed and kept; closing one only hides it, except the main window
// while nothing else can bring it back (see setQuitsWithMainWindow). A rise
// of the model's window request brings up the main window when none is
// visible. Ctrl+Q (the desktop's Quit keys) quits from every window.
class AppShell : public QObject {
    Q_OBJECT
public:
    // `engine` and `model` must outlive the shell.
    AppShell(QQmlEngine& engine, CoreModel& model, QObject* parent = nullptr);
    ~AppShell() override;

    // Any window whose object name begins with "main" counts.
    bool isMainWindowVisible() const;
    // Makes the main window if there is none, centred, and brings it forward.
    void showMainWindow();
    void openSettings();
    // Shows the panel beside `anchor` (the tray icon's place when known,
    // else the cursor's) or hides it when it is shown.
    void togglePanel(std::optional<QRect> anchor);

    // Whether closing the main window quits the app, as Quit does (a running
    // tunnel keeps going): so while there is no tray icon. Default: false.
    void setQuitsWithMainWindow(bool quits) { quitsWithMainWindow_ = quits; }
    bool quitsWithMainWindow() const { return quitsWithMainWindow_; }

    QQuickWindow* mainWindow() const { return main_; }
    QQuickWindow* settingsWindow() const { return settings_; }
    QQuickWindow* panel() const { return panel_; }

signals:
    void mainWindowCreated(QQuickWindow* window);
    // showMainWindow() brought the window forward.
    void mainWindowShown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickWindow* make(const QString& type);
    static void bringForward(QQuickWindow* window);

    QQmlEngine& engine_;
    CoreModel& model_;
    QPointer<QQuickWindow> main_;
    QPointer<QQuickWindow> settings_;
    QPointer<QQuickWindow> panel_;
    bool quitsWithMainWindow_ = false;
};

} // namespace tovani::ui
