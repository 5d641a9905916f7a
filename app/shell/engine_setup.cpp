#include "app/shell/engine_setup.h"

#include <QQmlEngine>
#include <QQuickWindow>

namespace tovani::ui {

void prepareQuick() {
    // Controls read their style when a view first imports them. Naming it
    // here instead of through QQuickStyle keeps the Controls libraries out of
    // a process whose main window shows no control of theirs.
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    // A few flat shapes and one animation: the software renderer draws them
    // in a fraction of the memory OpenGL needs.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void configureEngine(QQmlEngine& engine) {
    // The module's qmldir lies at :/Tovani.
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace tovani::ui
