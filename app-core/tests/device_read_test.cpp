#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "app-core/app_core_model.h"
#include "app-core/tests/fake_app_tunnel.h"
#include "app-core/tests/recording_hooks.h"
#include "kit/account/keychain.h"
#include "platform/desktop/defaults.h"
#include "platform/keychain/system_keychain.h"
#include "platform/tests/keychain_test_support.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"

namespace tovani::app_core {
namespace {

using namespace std::chrono_literals;
using tovani::testing::runSync;

// A model of this machine's own identity over the real secret service.
class DeviceReadTest : public ::testing::Test {
protected:
    std::unique_ptr<AppCoreModel> makeModel() {
        AppCoreModel::Environment environment;
        environment.clock = &clock;
        return std::make_unique<AppCoreModel>(settings, tunnel, api, storage.hooks(), std::nullopt,
                                              nullptr, SystemEvents::none(), false, environment);
    }

    QTemporaryDir folder;
    testing::MemorySessionStorage storage;
    platform::VirtualClock clock;
    std::shared_ptr<testing::FakeAppTunnel> tunnel =
        std::make_shared<testing::FakeAppTunnel>(clock);
    kit::APIClient api{QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9"))}, nullptr, clock};
    std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(
        std::make_shared<platform::Defaults>(folder.filePath(QStringLiteral("defaults.json"))),
        std::nullopt, false);
};

TEST_F(DeviceReadTest, TheIdentityComesFromTheKeychainAsTheDirectReadGivesIt) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    // This machine's identity is one item for the whole keyring: a fresh
    // keyring shows the first use, and other tests never see it.
    if (!tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    const platform::KeychainQuery stored{kit::Keychain::service(), kit::DeviceIdentity::account(),
                                         std::nullopt};
    if (platform::systemKeychain().copyMatching(stored, nullptr) ==
        platform::keychain_status::notAvailable) {
        GTEST_SKIP() << "no secret service answers on this session bus";
    }

    // First use: the model makes the identifier and stores it. The answer
    // comes back through the event loop, never inside the constructor.
    auto first = makeModel();
    EXPECT_TRUE(first->device().id.isEmpty());
    // Callers waiting at once all get it.
    auto asked = first->awaitDevice();
    const auto created = runSync(first->awaitDevice(), 30s);
    ASSERT_TRUE(created);
    EXPECT_EQ(runSync(std::move(asked), 30s), created);
    EXPECT_EQ(first->device(), *created);
    EXPECT_EQ(created->id.size(), 32);

    // The direct read and the next run's model find the same identity.
    EXPECT_EQ(kit::DeviceIdentity::current(), *created);
    auto next = makeModel();
    EXPECT_EQ(runSync(next->awaitDevice(), 30s), created);
}

} // namespace
} // namespace tovani::app_core
