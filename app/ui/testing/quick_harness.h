#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

#include "app/ui/model/core_model.h"

namespace tovani::ui::testing {

// Shows one view of the Tovani module, or one of its windows, over a given
// model in a QML engine of its own, and drives it like a user: find by
// objectName, click, type keys, wait for a state, grab a picture.
class QuickHarness {
public:
    // `model` is `Core` for this harness's engine and must outlive it.
    explicit QuickHarness(CoreModel& model);
    ~QuickHarness();

    QuickHarness(const QuickHarness&) = delete;
    QuickHarness& operator=(const QuickHarness&) = delete;

    QQmlEngine& engine() { return *engine_; }

    // Puts a new `view` ("RootView", "MenuBarView", ...) into a window of
    // `size` (a height of 0: the view's own) and shows it; null (with the errors in `errors()`)
    // when the view does not load.
    QQuickItem* show(const QString& view, QSize size = {420, 640});
    // Makes a new window type of the module ("MainWindow", ...) and shows it.
    QQuickWindow* showWindow(const QString& type);
    QQuickWindow* window() const { return window_; }
    QString errors() const { return errors_; }

    // The first object named `objectName` in the shown view or window, or in
    // a popup of it; null when there is none.
    QQuickItem* find(const QString& objectName) const { return find(window_, objectName); }
    static QQuickItem* find(QQuickWindow* window, const QString& objectName);
    // The item's text property ("" when it has none).
    static QString text(const QQuickItem* item);
    // Whether the item and every parent of it is visible.
    static bool isShown(const QQuickItem* item);

    // A left click in the middle of `item`; false when it is not shown or not enabled.
    bool click(QQuickItem* item) { return click(window_, item); }
    static bool click(QQuickWindow* window, QQuickItem* item);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Lets the event loop run until `done` holds, at most `timeoutMs`.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000);
    // Lets queued work run (the views' started operations).
    static void settle();

    QImage grab();

private:
    std::unique_ptr<QQmlEngine> engine_;
    QQuickWindow* window_ = nullptr;
    std::unique_ptr<QQuickWindow> ownWindow_;
    std::unique_ptr<QObject> root_;
    QString errors_;
};

} // namespace tovani::ui::testing
