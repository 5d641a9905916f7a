#include "app/ui/engine_setup.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace tovani::ui {

void prepareQuick() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // A few flat shapes and one animation: the software renderer draws them
    // in a fraction of the memory OpenGL needs.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void configureEngine(QQmlEngine& engine) {
    // The module's qmldir lies at :/Tovani.
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace tovani::ui
