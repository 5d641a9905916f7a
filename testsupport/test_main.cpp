#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/runtime/worker_queue.h"
#include "testsupport/run_sync.h"

int main(int argc, char** argv) {
    // Test discovery and CI run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Lets the tasks still waiting for keychain or file work end before the
    // process does, so the leak check sees only what was really lost.
    using tovani::platform::WorkerQueue;
    tovani::testing::waitUntil(
        [] {
            return WorkerQueue::keychain().pending() == 0 && WorkerQueue::files().pending() == 0;
        },
        std::chrono::seconds(10));
    // What a test left to deleteLater goes now: a network manager's thread must
    // stop before the TLS library is torn down at exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
