/*
 * Ties two callbacks to the wake and activation signals of a workspace. The shorter overload
 * passes the application's shared workspace to the longer one, which makes the connections. The
 * workspace is also the context object, so the handlers go when it does.
 */
#include "app/shell/system_events.h"

#include "app/shell/tovani_app.h"

namespace tovani::app {

void installSystemEventObservers(platform::Workspace& workspace, std::function<void()> onWake,
                                 std::function<void()> onBecameActive) {
    // Never disconnected: the observations last as long as the workspace.
    QObject::connect(&workspace, &platform::Workspace::didWake, &workspace,
                     [handler = std::move(onWake)] {
                         // Either callback may be empty; calling an empty std::function would
                         // throw.
                         if (handler) {
                             handler();
                         }
                     });
    QObject::connect(&workspace, &platform::Workspace::didBecomeActive, &workspace,
                     [handler = std::move(onBecameActive)] {
                         if (handler) {
                             handler();
                         }
                     });
}

void installSystemEventObservers(std::function<void()> onWake,
                                 std::function<void()> onBecameActive) {
    installSystemEventObservers(TovaniApp::workspace(), std::move(onWake),
                                std::move(onBecameActive));
}

} // namespace tovani::app
