#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "dev/dev_backend.h"
#include "kit/api/api_client.h"
#include "kit/api/app_constants.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

namespace tovani::testing {

// A client over one development backend whose answers each test scripts;
// the backend's record shows what the client sent.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.listen());
        client = std::make_unique<kit::APIClient>(QList<QUrl>{backend.baseUrl()}, nullptr, clock);
    }

    template <typename T> T run(QCoro::Task<T> task) {
        auto result = runSync(std::move(task));
        EXPECT_TRUE(result.has_value()) << "the call did not finish";
        return result ? std::move(*result) : T{};
    }
    void run(QCoro::Task<void> task) { EXPECT_TRUE(runSync(std::move(task))); }

    // The only request received, checked for path and method.
    dev::RecordedRequest onlyRequest(const QByteArray& method, const QString& path) {
        const auto received = backend.requests();
        EXPECT_EQ(received.size(), 1);
        if (received.isEmpty()) {
            return {};
        }
        EXPECT_EQ(received[0].method, method);
        EXPECT_EQ(received[0].path, path);
        return received[0];
    }

    static QJsonObject bodyOf(const dev::RecordedRequest& request) {
        return QJsonDocument::fromJson(request.body).object();
    }

    platform::VirtualClock clock;
    dev::DevBackend backend{clock};
    std::unique_ptr<kit::APIClient> client;
};

} // namespace tovani::testing
