#include <gtest/gtest.h>

#include "platform/keychain/secret_service_keychain.h"
#include "platform/tests/keychain_test_support.h"
#include "testsupport/rerun_test.h"

// gio names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace std::chrono_literals;
using tovani::platform::KeychainItem;
using tovani::platform::KeychainQuery;
using tovani::platform::SecretServiceKeychain;
namespace status = tovani::platform::keychain_status;

namespace {

// Runs every operation, with and without a group, in order, and prints their
// statuses on one line for the parent of a death test to match.
void reportEveryOperation(SecretServiceKeychain& keychain) {
    const KeychainQuery queries[] = {{"org.tovani.test.unavailable", "account", std::nullopt},
                                     {"org.tovani.test.unavailable", "account", "group"}};
    std::string statuses = "statuses";
    for (const auto& query : queries) {
        KeychainItem item;
        for (const int status :
             {keychain.copyMatching(query, &item), keychain.copyMatching(query, nullptr),
              keychain.add(query, "secret"), keychain.update(query, "secret"),
              keychain.remove(query)}) {
            statuses += ' ' + std::to_string(status);
        }
    }
    std::fprintf(stderr, "%s\n", statuses.c_str());
}

constexpr auto kAllNotAvailable = "statuses( -25291){10}\n";

// Owns a bus name with a Secret Service object whose calls are never served:
// its main context is never run.
void startSilentService(const char* busName) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    static GDBusConnection* const connection =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    if (!connection) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
        std::exit(2);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<property name='Collections' type='ao' access='read'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable ignoreEverything{};
    // Kept for the life of the process, which ends right after the test.
    static GMainContext* const unserved = g_main_context_new();
    g_main_context_push_thread_default(unserved);
    g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0],
                                      &ignoreEverything, nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(unserved);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName, 4u /* do not queue */), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "cannot own %s: %s\n", busName, error ? error->message : "?");
        std::exit(2);
    }
    g_variant_unref(reply);
}

} // namespace

TEST(SecretServiceKeychain, EveryOperationIsNotAvailableWithoutASessionBus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovani-test-bus");
            SecretServiceKeychain keychain;
            reportEveryOperation(keychain);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), kAllNotAvailable);
}

TEST(SecretServiceKeychain, AServiceThatNeverAnswersIsGivenUpAfterTheTimeout) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const QByteArray busName =
                "org.tovani.test.Silent" + QByteArray::number(QCoreApplication::applicationPid());
            startSilentService(busName.constData());
            // libsecret's own switch for the service's bus name.
            qputenv("SECRET_SERVICE_BUS_NAME", busName);
            SecretServiceKeychain keychain(300ms);
            QElapsedTimer elapsed;
            elapsed.start();
            reportEveryOperation(keychain);
            // Ten calls of 300 ms each; D-Bus's own time-out alone would take 25 s per call.
            std::fprintf(stderr, "elapsed %s\n", elapsed.elapsed() < 8000 ? "bounded" : "too long");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), std::string(kAllNotAvailable) + ".*elapsed bounded");
}

// Locking the collection would lock the items of every other test on the
// shared keyring, so this runs in a copy of itself with a keyring of its own.
// Nobody answers the unlock prompt (or none can open): the calls end within
// their time-out either way.
TEST(SecretServiceKeychain, ALockedItemIsFoundButNeitherReadNorChanged) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    if (!tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    SecretServiceKeychain keychain(3s);
    const KeychainQuery query{"org.tovani.test.locked", "account", "group"};
    ASSERT_EQ(keychain.add(query, "secret"), status::success);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    const bool locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_TRUE(locked) << (error ? error->message : "");

    KeychainItem item;
    EXPECT_EQ(keychain.copyMatching(query, &item), status::notAvailable);
    EXPECT_TRUE(item.data.isEmpty());
    EXPECT_EQ(keychain.copyMatching(query, nullptr), status::success);
    EXPECT_EQ(keychain.update(query, "changed"), status::notAvailable);
}
