#include <QApplication>
#include <QIcon>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "app/shell/single_instance.h"
#include "app/shell/app_shell.h"
#include "app/shell/application.h"
#include "app/shell/engine_setup.h"
#include "app/shell/startup_probe.h"

Q_IMPORT_QML_PLUGIN(TovaniPlugin)

namespace {

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    tovani::ui::recordStartupStage("main");
    if (!hasDisplay()) {
        std::fputs("tovani: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY "
                   "is set)\n",
                   stderr);
        return 1;
    }
    tovani::ui::prepareQuick();
    QApplication application(argc, argv);
    tovani::ui::recordStartupStage("qt");
    QApplication::setApplicationName(QStringLiteral("Tovani"));
    QApplication::setDesktopFileName(QStringLiteral("tovani"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/Tovani/assets/tovani.svg")));
    // The shell decides what closing a window does: the app stays in the tray,
    // or quits with the main window while there is no tray.
    QApplication::setQuitOnLastWindowClosed(false);

    // Every argument Qt left is a URL to open, kept as the text it was given.
    const QStringList urls = QApplication::arguments().mid(1);
    tovani::app::SingleInstance instance;
    if (instance.claim(urls) == tovani::app::SingleInstance::Role::forwarded) {
        return 0;
    }

    tovani::ui::Application app;
    tovani::ui::recordStartupStage("model");
    tovani::ui::recordConnected(app.core());
    QObject::connect(&instance, &tovani::app::SingleInstance::activateRequested, &app,
                     [&app] { app.shell().showMainWindow(); });
    QObject::connect(&instance, &tovani::app::SingleInstance::urlReceived, &app,
                     &tovani::ui::Application::handleOpenURL);
    app.start();
    if (auto* window = app.shell().mainWindow()) {
        tovani::ui::recordFirstFrame(*window);
    }
    for (const auto& url : urls) {
        QMetaObject::invokeMethod(
            &app, [&app, url] { app.handleOpenURL(url); }, Qt::QueuedConnection);
    }
    return application.exec();
}
