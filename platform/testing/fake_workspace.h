#pragma once

#include <QList>

#include "platform/desktop/workspace.h"

namespace tovani::platform {

// A workspace for tests: records the URLs it is asked to open, takes them or
// refuses them as told (a desktop without a browser or mail program), and
// emits its notifications on demand.
class FakeWorkspace final : public Workspace {
    Q_OBJECT
public:
    using Workspace::Workspace;

    QCoro::Task<bool> openURL(QUrl url) override {
        opened_.append(url);
        co_return openResult_;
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
