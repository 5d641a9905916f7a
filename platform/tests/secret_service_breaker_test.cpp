#include <gtest/gtest.h>

// gio names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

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

void captureKeychainLog() {
    QLoggingCategory::setFilterRules(QStringLiteral("tovani.keychain.debug=true"));
    LogCapture::clear();
    qInstallMessageHandler(&LogCapture::handler);
}

// Lets the silent service answer, waits for the breaker to see it, and makes
// one more call; ends the capture. Expects the call to have reached the service
// (an error of its own, nothing held back).
void expectACallReachesItOnceItAnswers(SecretServiceKeychain& keychain,
                                       tovani::testing::SilentSecretServiceProcess& service) {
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
    EXPECT_FALSE(after.isEmpty());
    EXPECT_FALSE(after.join(u'\n').contains(QStringLiteral("not asked")));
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
    captureKeychainLog();

    callEveryOperation(keychain);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within 300 ms")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("calls fail at once")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("not asked")), 9);

    expectACallReachesItOnceItAnswers(keychain, service);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within")), 1);
}

// libsecret's own D-Bus calls give up before the keychain's deadline does: a
// real session waits about 25 s for each, and a silent service cost every
// keychain call that wait. Here the service object libsecret shares waits
// 100 ms. A service that falls silent at the session (after the properties a
// client loads) or at the first search costs one such time-out; the calls after
// it are not sent, and once the service answers they reach it again.
class LibsecretTimeOut : public ::testing::TestWithParam<const char*> {};

TEST_P(LibsecretTimeOut, OpensTheBreakerUntilTheServiceAnswers) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }
    tovani::testing::SilentSecretServiceProcess service;
    service.start({QStringLiteral("--answer-set-up"), QString::fromLatin1(GetParam())});
    GError* error = nullptr;
    SecretService* shared = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(shared, nullptr) << (error ? error->message : "");
    // Every keychain call reuses this object; libsecret gives up long before the 1 s deadline.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(shared), 100);
    SecretServiceKeychain keychain(1s);
    captureKeychainLog();

    callEveryOperation(keychain);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer: Timeout was reached")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within")), 0);
    EXPECT_EQ(linesWith(QStringLiteral("calls fail at once")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("not asked")), 9);

    expectACallReachesItOnceItAnswers(keychain, service);
    g_object_unref(shared);
    EXPECT_EQ(linesWith(QStringLiteral("did not answer")), 1);
}

INSTANTIATE_TEST_SUITE_P(SecretServiceBreaker, LibsecretTimeOut,
                         ::testing::Values("proxy", "session"), [](const auto& info) {
                             return std::string(info.param) == "proxy" ? "AtTheSession"
                                                                       : "AtTheFirstSearch";
                         });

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
