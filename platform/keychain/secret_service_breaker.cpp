#include "platform/keychain/secret_service_breaker.h"

// gio names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QLoggingCategory>

#include <climits>

namespace tovani::platform {

bool meansNoAnswer(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

namespace {

Q_LOGGING_CATEGORY(breakerLog, "tovani.keychain")

enum class Reply { answered, silent, cancelled };

// libsecret's own switch for the service's bus name, then the standard name.
const char* serviceName() {
    const char* name = g_getenv("SECRET_SERVICE_BUS_NAME");
    return name && *name ? name : "org.freedesktop.secrets";
}

// Asks the service for a property: any answer counts, an error included,
// and so does the bus telling that the service is gone.
Reply askService(int timeoutMs, GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        // Without a bus every call fails at once anyway.
        return cancelled ? Reply::cancelled : Reply::answered;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, serviceName(), "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancellable, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return Reply::answered;
    }
    Reply result = Reply::answered;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        result = Reply::cancelled;
    } else if (meansNoAnswer(error)) {
        result = Reply::silent;
    }
    g_clear_error(&error);
    return result;
}

} // namespace

SecretServiceBreaker::SecretServiceBreaker(std::chrono::milliseconds checkTimeout)
    : checkTimeout_(checkTimeout) {}

SecretServiceBreaker::~SecretServiceBreaker() = default;

bool SecretServiceBreaker::isOpen() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

bool SecretServiceBreaker::afterTimeout() {
    if (isOpen()) {
        return true;
    }
    // A prompt nobody answered also runs out of time; a service that answers
    // this check is not the one to stop calling.
    if (askService(int(checkTimeout_.count()), nullptr) != Reply::silent) {
        return false;
    }
    const std::lock_guard lock(mutex_);
    if (open_) {
        return true;
    }
    open_ = true;
    qCWarning(breakerLog) << "the secret service does not answer: keychain calls fail at once "
                             "until it does";
    // The previous watcher closed the breaker and has nothing left to do.
    if (watcher_.joinable()) {
        watcher_.join();
    }
    watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
    return true;
}

void SecretServiceBreaker::watch(std::stop_token stop) {
    GCancellable* cancellable = g_cancellable_new();
    Reply reply = Reply::cancelled;
    {
        const std::stop_callback cancel(stop, [cancellable] { g_cancellable_cancel(cancellable); });
        // No time-out: the answer may take as long as the service needs.
        reply = askService(INT_MAX, cancellable);
    }
    g_object_unref(cancellable);
    if (reply == Reply::cancelled) {
        return;
    }
    const std::lock_guard lock(mutex_);
    open_ = false;
    qCInfo(breakerLog) << "the secret service answers again";
}

} // namespace tovani::platform
