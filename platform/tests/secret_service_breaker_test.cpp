#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <algorithm>

#include "platform/keychain/secret_service_keychain.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_session_bus.h"
#include "testsupport/run_sync.h"
#include "testsupport/silent_secret_service_process.h"

using namespace std::chrono_literals;
using tovani::platform::KeychainItem;
using tovani::platform::KeychainQuery;
using tovani::platform::SecretServiceKeychain;
using tovani::testing::LogCapture;
namespace status = tovani::platform::keychain_status;

namespace {

int linesWith(const QString& text) {
    const auto lines = LogCapture::lines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& line) { return line.contains(text); }));
}

// Every operation once, with and without a group.
void callEveryOperation(SecretServiceKeychain& keychain) {
    for (const KeychainQuery& query : {KeychainQuery{"org.tovani.test.breaker", "a", std::nullopt},
                                       KeychainQuery{"org.tovani.test.breaker", "a", "group"}}) {
        KeychainItem item;
        EXPECT_EQ(keychain.copyMatching(query, &item), status::notAvailable);
        EXPECT_EQ(keychain.copyMatching(query, nullptr), status::notAvailable);
        EXPECT_EQ(keychain.add(query, "secret"), status::notAvailable);
        EXPECT_EQ(keychain.update(query, "secret"), status::notAvailable);
        EXPECT_EQ(keychain.remove(query), status::notAvailable);
    }
}

} // namespace

// A silent service costs one time-out; once it answers again (here: with an
// error for every call), calls reach it again.
TEST(SecretServiceBreaker, ASilentServiceCostsOneTimeOutUntilItAnswersAgain) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }
    tovani::testing::SilentSecretServiceProcess service;
    service.start();
    SecretServiceKeychain keychain(300ms);
    QLoggingCategory::setFilterRules(QStringLiteral("tovani.keychain.debug=true"));
    LogCapture::clear();
    qInstallMessageHandler(&LogCapture::handler);

    callEveryOperation(keychain);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within 300 ms")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("calls fail at once")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("not asked")), 9);

    service.answer();
    const bool answered =
        tovani::testing::waitUntil([] { return linesWith(QStringLiteral("answers again")) > 0; });
    const int before = int(LogCapture::lines().size());
    KeychainItem item;
    EXPECT_NE(keychain.copyMatching({"org.tovani.test.breaker", "a", std::nullopt}, &item),
              status::success);
    const QStringList after = LogCapture::lines().mid(before);
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules({});

    EXPECT_TRUE(answered);
    // The call reached the service and failed there.
    EXPECT_FALSE(after.isEmpty());
    EXPECT_FALSE(after.join(u'\n').contains(QStringLiteral("not asked")));
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within")), 1);
}

// A missing service fails every call at once by itself: no time-out, nothing held back.
TEST(SecretServiceBreaker, AMissingServiceDoesNotOpenIt) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }
    tovani::testing::SilentSecretServiceProcess service;
    service.start();
    service.stop();
    SecretServiceKeychain keychain(300ms);
    LogCapture::clear();
    qInstallMessageHandler(&LogCapture::handler);
    callEveryOperation(keychain);
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within")), 0);
    EXPECT_EQ(linesWith(QStringLiteral("calls fail at once")), 0);
}
