#pragma once

#include <QList>

#include "platform/desktop/workspace.h"

namespace tovani::platform {

// A workspace for tests: records the URLs it is asked to open and emits its
// notifications on demand.
class FakeWorkspace final : public Workspace {
    Q_OBJECT
public:
    using Workspace::Workspace;

    bool openURL(const QUrl& url) override {
        opened_.append(url);
        return openResult_;
    }

    QList<QUrl> openedURLs() const { return opened_; }
    void setOpenResult(bool result) { openResult_ = result; }
    void simulateWake() { emit didWake(); }
    void simulateBecameActive() { emit didBecomeActive(); }

private:
    QList<QUrl> opened_;
    bool openResult_ = true;
};

} // namespace tovani::platform
