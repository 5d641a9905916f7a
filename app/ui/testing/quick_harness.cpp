/*
 * Compiles a one-line QML document that names the wanted type, shows the result and sends it
 * synthetic input. show() puts an item into a window made here, while showWindow() expects the
 * type to be a window itself; both leave `window_` pointing at the one that find(), key() and
 * grab() work on. Since QML work is partly queued, tests call waitFor() or settle() between an
 * action and its check.
 */
#include "app/ui/testing/quick_harness.h"

#include <QDeadlineTimer>
#include <QtMath>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/shell/engine_setup.h"

// Links the statically built QML module in; "import Tovani" relies on it. The macro belongs
// outside any namespace.
Q_IMPORT_QML_PLUGIN(TovaniPlugin)

namespace tovani::ui::testing {

QuickHarness::QuickHarness(CoreModel& model) {
    // Set before the engine exists, so no QML can ask for the model too early.
    CoreModel::setInstance(&model);
    engine_ = std::make_unique<QQmlEngine>();
    configureEngine(*engine_);
}

QuickHarness::~QuickHarness() {
    // The shown object goes before its window, and both go before the engine that runs their
    // bindings.
    root_.reset();
    ownWindow_.reset();
    engine_.reset();
}

QQuickItem* QuickHarness::show(const QString& view, QSize size) {
    QQmlComponent component(engine_.get());
    // For "RootView" the document is "import Tovani" followed by "RootView {}". The made-up URL
    // gives error messages a file name.
    component.setData(QStringLiteral("import Tovani\n%1 {}\n").arg(view).toUtf8(),
                      QUrl(QStringLiteral("qrc:/harness/%1.qml").arg(view)));
    ownWindow_ = std::make_unique<QQuickWindow>();
    window_ = ownWindow_.get();
    window_->resize(size);
    // In the window before it completes, so its popups find their window.
    std::unique_ptr<QObject> object(component.beginCreate(engine_->rootContext()));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (item) {
        item->setParentItem(window_->contentItem());
    }
    component.completeCreate();
    if (item) {
        // The implicit height is known only once creation is complete. It is rounded up, so 200.3
        // gives 201 and the last row of pixels isn't cut off.
        if (size.height() <= 0) {
            size.setHeight(qCeil(item->implicitHeight()));
            window_->resize(size);
        }
        item->setSize(size);
    }
    // Checked after completion, because errors can still turn up in that step. The half-made
    // object is freed on return.
    if (!item || component.isError()) {
        errors_ = component.errorString();
        return nullptr;
    }
    root_ = std::move(object);
    window_->show();
    waitFor([this] { return window_->isExposed(); });
    return item;
}

QQuickWindow* QuickHarness::showWindow(const QString& type) {
    QQmlComponent component(engine_.get());
    component.setData(QStringLiteral("import Tovani\n%1 {}\n").arg(type).toUtf8(),
                      QUrl(QStringLiteral("qrc:/harness/%1.qml").arg(type)));
    std::unique_ptr<QObject> object(component.create());
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (!window) {
        errors_ = component.errorString();
        return nullptr;
    }
    // Here `root_` owns the window, and `window_` merely points to it.
    root_ = std::move(object);
    window_ = window;
    window_->show();
    waitFor([this] { return window_->isExposed(); });
    return window_;
}

namespace {
// Searches depth first, the item itself before its children, so with duplicate names the first in
// that order wins. It follows visual children; objects that aren't items are not found.
QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) {
        return nullptr;
    }
    if (item->objectName() == name) {
        return item;
    }
    for (auto* child : item->childItems()) {
        if (auto* found = findIn(child, name)) {
            return found;
        }
    }
    return nullptr;
}
} // namespace

QQuickItem* QuickHarness::find(QQuickWindow* window, const QString& objectName) {
    if (!window) {
        return nullptr;
    }
    // Popups lie in the window's overlay, which is a child of the content item's parent.
    if (auto* found = findIn(window->contentItem(), objectName)) {
        return found;
    }
    // A content item without a parent gives null here, which findIn() takes as not found.
    return findIn(window->contentItem()->parentItem(), objectName);
}

QString QuickHarness::text(const QQuickItem* item) {
    return item ? item->property("text").toString() : QString();
}

bool QuickHarness::isShown(const QQuickItem* item) {
    // The walk is needed for opacity: a parent at 0 hides its children while their own opacity
    // stays 1. An opacity of 0.01 still counts as shown.
    for (auto* it = item; it; it = it->parentItem()) {
        if (!it->isVisible() || it->opacity() == 0) {
            return false;
        }
    }
    return item != nullptr;
}

bool QuickHarness::click(QQuickWindow* window, QQuickItem* item) {
    if (!item || !isShown(item) || !item->isEnabled() || !window) {
        return false;
    }
    // An item of 100 by 40 whose corner lies at (10, 20) is clicked at (60, 40). The event goes to
    // the window, so an item lying on top may take it; true means the click was sent.
    const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

void QuickHarness::key(int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(window_, Qt::Key(key), modifiers);
}

bool QuickHarness::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// Several rounds, because a handled event may queue another. It doesn't wait for timers or
// animations; use waitFor() for those.
void QuickHarness::settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

QImage QuickHarness::grab() {
    return window_ ? window_->grabWindow() : QImage();
}

} // namespace tovani::ui::testing
