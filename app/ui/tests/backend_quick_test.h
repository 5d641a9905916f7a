#pragma once

#include <QTest>

#include <memory>

#include "app/ui/signin/google_sign_in.h"
#include "app/ui/tests/quick_test.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "platform/runtime/real_clock.h"

namespace tovani::ui::testing {

// A Qt Quick test whose model sends its requests to a development backend
// on loopback; `startService` puts the working local backend API on it.
class BackendQuickTest : public QuickTest {
protected:
    BackendQuickTest() {
        EXPECT_TRUE(backend.listen());
        model.setApiBases({backend.baseUrl()});
    }

    dev::LocalService& startService(dev::LocalService::Options options = {}) {
        // The old service takes its routes with it: it goes first.
        service.reset();
        service = std::make_unique<dev::LocalService>(backend, platform::RealClock::shared(),
                                                      std::move(options));
        return *service;
    }

    // Google sign-in through this backend's authorization and token endpoints.
    GoogleSignInSettings googleSettings(const QString& clientId) const {
        GoogleSignInSettings settings;
        settings.clientId = clientId;
        settings.authorizationUrl =
            backend.baseUrl().resolved(QUrl(QStringLiteral("/oauth/authorize")));
        settings.tokenUrl = backend.baseUrl().resolved(QUrl(QStringLiteral("/oauth/token")));
        return settings;
    }

    // Types `text` (ASCII) into the field named `objectName`, as keystrokes.
    void type(const QString& objectName, const QString& text) {
        auto* field = find(objectName);
        ASSERT_NE(field, nullptr) << qPrintable(objectName);
        field->forceActiveFocus();
        for (const QChar character : text) {
            QTest::keyClick(harness.window(), character.toLatin1());
        }
    }

    // The first object of type T in the shown view (a view's state object).
    template <typename T> T* object() const {
        if (!harness.window()) {
            return nullptr;
        }
        for (auto* item : harness.window()->contentItem()->childItems()) {
            if (auto* found = item->findChild<T*>()) {
                return found;
            }
        }
        return nullptr;
    }

    // The requests the backend received on `path`.
    qsizetype requestsOn(const QString& path) const { return backend.requests(path).size(); }

    dev::DevBackend backend;
    std::unique_ptr<dev::LocalService> service;
};

} // namespace tovani::ui::testing
