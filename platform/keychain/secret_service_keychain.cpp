#include "platform/keychain/secret_service_keychain.h"

#include "platform/keychain/secret_service_breaker.h"

// gio names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
// The item-path calls: one round trip each, where item objects cost a
// property load (and a signal subscription) per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tovani::platform {

namespace {

Q_LOGGING_CATEGORY(keychainLog, "tovani.keychain")

constexpr auto kSchemaName = "org.tovani.GenericPassword";
constexpr auto kServiceAttribute = "service";
constexpr auto kAccountAttribute = "account";
constexpr auto kAccessGroupAttribute = "access-group";
constexpr auto kContentType = "application/octet-stream";
// How long the check after a time-out waits for the service at most.
constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(2);

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema built{};
        built.name = kSchemaName;
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[2] = {kAccessGroupAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return &schema;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A matching item, named by its object path.
struct ItemPath {
    QByteArray path;
    bool locked = false;
};

constexpr auto kItemInterface = "org.freedesktop.Secret.Item";

// Cancels the call's cancellable once the time is up, so that no call (a
// prompt nobody answers, a service that hangs) blocks for longer.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), watcher_([this, timeout](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, timeout, [] { return false; });
              if (!stop.stop_requested()) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable_.get());
              }
          }) {}

    GCancellable* cancellable() const { return cancellable_.get(); }
    // Whether the time ran out (and the call was cancelled for it).
    bool expired() const { return expired_; }

private:
    ObjectPtr<GCancellable> cancellable_;
    std::atomic<bool> expired_ = false;
    // Declared last: it starts once the members it uses are there.
    std::jthread watcher_;
};

enum class GroupMatch {
    // The query's group, or "no group" (the empty text) when it has none.
    exact,
    // The query's group, or any group when it has none.
    asQueried,
};

// The attribute table of a query; it points into the UTF-8 copies it keeps.
class Attributes {
public:
    Attributes(const KeychainQuery& query, GroupMatch match)
        : service_(query.service.toUtf8()), account_(query.account.toUtf8()),
          group_(query.accessGroup.value_or(QString()).toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>(kServiceAttribute), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>(kAccountAttribute), account_.data());
        if (query.accessGroup || match == GroupMatch::exact) {
            g_hash_table_insert(table_.get(), const_cast<char*>(kAccessGroupAttribute),
                                group_.data());
        }
    }

    // Every item of `service`, in `accessGroup` or, for nullopt, in any group.
    Attributes(const QString& service, const std::optional<QString>& accessGroup)
        : service_(service.toUtf8()), group_(accessGroup.value_or(QString()).toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>(kServiceAttribute), service_.data());
        if (accessGroup) {
            g_hash_table_insert(table_.get(), const_cast<char*>(kAccessGroupAttribute),
                                group_.data());
        }
    }

    GHashTable* table() const { return table_.get(); }

private:
    QByteArray service_;
    QByteArray account_;
    QByteArray group_;
    TablePtr table_;
};

// Errors that mean the service cannot be used right now, as opposed to a
// failure of the operation itself. A time-out is told apart before this.
bool meansUnavailable(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_CONNECTION_CLOSED:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

// One keychain call: its deadline, the service connection and the status of
// the first failure. Messages name the operation and the service's error,
// never item data.
class Call {
public:
    Call(std::chrono::milliseconds timeout, const char* operation)
        : deadline_(timeout), timeout_(timeout), operation_(operation) {
        GError* error = nullptr;
        service_.reset(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline_.cancellable(), &error));
        if (!service_) {
            const ErrorPtr owned(error);
            if (!noteTimeout(owned.get())) {
                qCWarning(keychainLog)
                    << operation_
                    << "- no secret service:" << (owned ? owned->message : "unknown error");
            }
            status_ = keychain_status::notAvailable;
        }
    }

    int status() const { return status_; }
    // Whether the call failed for want of an answer in time.
    bool timedOut() const { return timedOut_ && status_ != keychain_status::success; }

    // The matching items, unlocked ones first (only the first one unless
    // `all`); locked ones are unlocked first when `unlock` asks. Nothing
    // after a failure.
    std::optional<QList<ItemPath>> search(const Attributes& attributes, bool all, bool unlock) {
        if (status_ != keychain_status::success) {
            return std::nullopt;
        }
        GError* error = nullptr;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(service_.get(), itemSchema(),
                                                       attributes.table(), deadline_.cancellable(),
                                                       &unlocked, &locked, &error)) {
            fail(error);
            return std::nullopt;
        }
        const StrvPtr unlockedOwner(unlocked);
        const StrvPtr lockedOwner(locked);
        QList<ItemPath> found;
        for (gchar** path = unlocked; path && *path; ++path) {
            found.append({QByteArray(*path), false});
        }
        for (gchar** path = locked; path && *path; ++path) {
            found.append({QByteArray(*path), true});
        }
        if (!all && found.size() > 1) {
            found.resize(1);
        }
        if (unlock && !unlockAll(found)) {
            return std::nullopt;
        }
        return found;
    }

    std::optional<QByteArray> secret(const ItemPath& item) {
        if (!requireUnlocked(item)) {
            return std::nullopt;
        }
        GError* error = nullptr;
        const ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
            service_.get(), item.path.constData(), deadline_.cancellable(), &error));
        if (error) {
            fail(error);
            return std::nullopt;
        }
        if (!value) {
            qCWarning(keychainLog) << operation_ << "- the service gave no data for the item";
            status_ = keychain_status::ioError;
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return QByteArray(bytes, static_cast<qsizetype>(length));
    }

    // The item's access group, nullopt for none; nothing after a failure.
    std::optional<std::optional<QString>> accessGroup(const ItemPath& item) {
        auto group = attribute(item, kAccessGroupAttribute);
        if (!group) {
            return std::nullopt;
        }
        if (group->isEmpty()) {
            return std::optional<QString>();
        }
        return group;
    }

    // The value of one of the item's attributes, empty when it has none;
    // nothing after a failure, or, when `vanished` is given, for an item
    // deleted since it was found, which it then tells. A locked item's values
    // may be hidden.
    std::optional<QString> attribute(const ItemPath& item, const char* name,
                                     bool* vanished = nullptr) {
        const auto reply = callItem(item, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kItemInterface, "Attributes"),
                                    G_VARIANT_TYPE("(v)"), vanished);
        if (!reply) {
            return std::nullopt;
        }
        GVariant* boxed = nullptr;
        g_variant_get(reply->get(), "(v)", &boxed);
        const VariantPtr attributes(boxed);
        const gchar* value = nullptr;
        if (!g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")) ||
            !g_variant_lookup(attributes.get(), name, "&s", &value)) {
            return QString();
        }
        return QString::fromUtf8(value);
    }

    // Fails the call when the item is still locked.
    bool requireUnlocked(const ItemPath& item) {
        if (item.locked) {
            qCWarning(keychainLog) << operation_ << "- the item stays locked";
            status_ = keychain_status::notAvailable;
            return false;
        }
        return true;
    }

    bool store(const Attributes& attributes, const QString& label, const QByteArray& data) {
        const ValuePtr value(secret_value_new(data.constData(), data.size(), kContentType));
        GError* error = nullptr;
        if (!secret_service_store_sync(service_.get(), itemSchema(), attributes.table(), nullptr,
                                       label.toUtf8().constData(), value.get(),
                                       deadline_.cancellable(), &error)) {
            return fail(error);
        }
        return true;
    }

    bool setData(const ItemPath& item, const QByteArray& data) {
        if (!requireUnlocked(item)) {
            return false;
        }
        const ValuePtr value(secret_value_new(data.constData(), data.size(), kContentType));
        GVariant* secret = secret_service_encode_dbus_secret(service_.get(), value.get());
        return callItem(item, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", secret),
                        G_VARIANT_TYPE("()"))
            .has_value();
    }

    bool remove(const ItemPath& item) {
        GError* error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(service_.get(), item.path.constData(),
                                                       deadline_.cancellable(), &error)) {
            return fail(error);
        }
        return true;
    }

private:
    // Unlocks the locked ones among `items` (the service may prompt); those
    // it leaves locked stay marked.
    bool unlockAll(QList<ItemPath>& items) {
        std::vector<const gchar*> paths;
        for (const ItemPath& item : items) {
            if (item.locked) {
                paths.push_back(item.path.constData());
            }
        }
        if (paths.empty()) {
            return true;
        }
        paths.push_back(nullptr);
        GError* error = nullptr;
        gchar** unlocked = nullptr;
        if (secret_service_unlock_dbus_paths_sync(service_.get(), paths.data(),
                                                  deadline_.cancellable(), &unlocked, &error) < 0) {
            return fail(error);
        }
        const StrvPtr unlockedOwner(unlocked);
        for (gchar** path = unlocked; path && *path; ++path) {
            for (ItemPath& item : items) {
                if (item.path == *path) {
                    item.locked = false;
                }
            }
        }
        return true;
    }

    // Calls a method on the item's object; the reply, or nothing after a
    // failure. With `vanished` given, an object that is gone (another
    // program deleted the item) is no failure: it is told there.
    std::optional<VariantPtr> callItem(const ItemPath& item, const char* interface,
                                       const char* method, GVariant* parameters,
                                       const GVariantType* replyType, bool* vanished = nullptr) {
        auto* proxy = G_DBUS_PROXY(service_.get());
        GError* error = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), item.path.constData(),
            interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT,
            deadline_.cancellable(), &error));
        if (reply) {
            return reply;
        }
        if (vanished && meansObjectGone(error)) {
            g_error_free(error);
            *vanished = true;
        } else {
            fail(error);
        }
        return std::nullopt;
    }

    static bool meansObjectGone(const GError* error) {
        return error && error->domain == G_DBUS_ERROR &&
               (error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
                error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE);
    }

    // Whether the call failed for want of an answer: our deadline passed, or
    // a D-Bus call under it gave up waiting first (libsecret's calls wait
    // about 25 s). Logs it once.
    bool noteTimeout(const GError* error) {
        if (deadline_.expired()) {
            qCWarning(keychainLog).nospace()
                << operation_ << " - the secret service did not answer within " << timeout_.count()
                << " ms";
        } else if (error && meansNoAnswer(error)) {
            qCWarning(keychainLog).nospace()
                << operation_ << " - the secret service did not answer: " << error->message;
        } else {
            return false;
        }
        timedOut_ = true;
        return true;
    }

    bool fail(GError* error) {
        const ErrorPtr owned(error);
        if (noteTimeout(owned.get())) {
            status_ = keychain_status::notAvailable;
        } else if (owned && meansUnavailable(owned.get())) {
            qCWarning(keychainLog)
                << operation_ << "- secret service unavailable:" << owned->message;
            status_ = keychain_status::notAvailable;
        } else {
            qCWarning(keychainLog)
                << operation_ << "failed:" << (owned ? owned->message : "unknown error");
            status_ = keychain_status::ioError;
        }
        return false;
    }

    Deadline deadline_;
    std::chrono::milliseconds timeout_;
    const char* operation_;
    ObjectPtr<SecretService> service_;
    int status_ = keychain_status::success;
    bool timedOut_ = false;
};

QString labelOf(const KeychainQuery& query) {
    return query.account + QStringLiteral(" (") + query.service + u')';
}

// Runs `act` on every item the query matches, unlocking them first and
// stopping at the first failure; item not found when nothing matches.
template <typename Act> int forEachMatch(Call& call, const KeychainQuery& query, Act act) {
    const auto found = call.search(Attributes(query, GroupMatch::asQueried), true, true);
    if (!found) {
        return call.status();
    }
    if (found->isEmpty()) {
        return keychain_status::itemNotFound;
    }
    for (const ItemPath& item : *found) {
        if (!act(item)) {
            return call.status();
        }
    }
    return keychain_status::success;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout)
    : timeout_(timeout), breaker_(std::make_unique<SecretServiceBreaker>(
                             std::min<std::chrono::milliseconds>(timeout, kCheckTimeout))) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

template <typename Operation>
int SecretServiceKeychain::guarded(const char* name, Operation operation) {
    if (breaker_->isOpen()) {
        qCDebug(keychainLog) << name
                             << "- not asked: the secret service has not answered since a "
                                "call ran out of time";
        return keychain_status::notAvailable;
    }
    Call call(timeout_, name);
    const int status = operation(call);
    if (call.timedOut()) {
        breaker_->afterTimeout();
    }
    return status;
}

int SecretServiceKeychain::copyMatching(const KeychainQuery& query, KeychainItem* item) {
    return guarded("copyMatching", [&](Call& call) {
        const auto found = call.search(Attributes(query, GroupMatch::asQueried), false, item);
        if (!found) {
            return call.status();
        }
        if (found->isEmpty()) {
            return keychain_status::itemNotFound;
        }
        if (!item) {
            return keychain_status::success;
        }
        const ItemPath& first = found->first();
        auto data = call.secret(first);
        if (!data) {
            return call.status();
        }
        // A query with a group matched only items of that group.
        const bool known = query.accessGroup && !query.accessGroup->isEmpty();
        auto group = known ? std::optional<std::optional<QString>>(query.accessGroup)
                           : call.accessGroup(first);
        if (!group) {
            return call.status();
        }
        item->data = std::move(*data);
        item->accessGroup = std::move(*group);
        return keychain_status::success;
    });
}

int SecretServiceKeychain::add(const KeychainQuery& query, const QByteArray& data) {
    return guarded("add", [&](Call& call) {
        const Attributes attributes(query, GroupMatch::exact);
        const auto existing = call.search(attributes, false, false);
        if (!existing) {
            return call.status();
        }
        if (!existing->isEmpty()) {
            return keychain_status::duplicateItem;
        }
        return call.store(attributes, labelOf(query), data) ? keychain_status::success
                                                            : call.status();
    });
}

int SecretServiceKeychain::update(const KeychainQuery& query, const QByteArray& data) {
    return guarded("update", [&](Call& call) {
        return forEachMatch(call, query,
                            [&](const ItemPath& item) { return call.setData(item, data); });
    });
}

int SecretServiceKeychain::remove(const KeychainQuery& query) {
    return guarded("remove", [&](Call& call) {
        return forEachMatch(call, query, [&](const ItemPath& item) { return call.remove(item); });
    });
}

int SecretServiceKeychain::accounts(const QString& service,
                                    const std::optional<QString>& accessGroup,
                                    const QString& prefix, QStringList* found) {
    return guarded("accounts", [&](Call& call) {
        // Unlocked first: a locked item's attributes may not be its own.
        const auto items = call.search(Attributes(service, accessGroup), true, true);
        if (!items) {
            return call.status();
        }
        QStringList names;
        for (const ItemPath& item : *items) {
            if (!call.requireUnlocked(item)) {
                return call.status();
            }
            // Another program may delete an item between the search and this read.
            bool vanished = false;
            auto account = call.attribute(item, kAccountAttribute, &vanished);
            if (vanished) {
                continue;
            }
            if (!account) {
                return call.status();
            }
            if (account->startsWith(prefix) && !names.contains(*account)) {
                names.append(std::move(*account));
            }
        }
        if (found) {
            *found = std::move(names);
        }
        return keychain_status::success;
    });
}

} // namespace tovani::platform
