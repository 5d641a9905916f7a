/*
 * Stores, finds, changes and deletes secrets through libsecret's blocking calls, answering with
 * keychain status codes. Each public method makes one Call, which starts a Deadline, connects to
 * the service and remembers the status of a failure; the method turns its query into Attributes,
 * searches, and then acts on the items found. Searching comes first in every method, because
 * search() is the step that stops when the connection failed. All steps of one Call share a single
 * time limit.
 */
#include "platform/secret_service_keychain.h"

// gio names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QLoggingCategory>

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

// Built once, on first use. The value-initialised structure leaves the attribute entries after the
// third zeroed, which is how libsecret recognises the end of the list.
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

struct ItemListFree {
    // Drops the reference on each item as well as the list's own nodes, so an item used after the
    // list is gone needs a reference of its own.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
// Owns the found items; null when nothing matched.
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Cancels the call's cancellable once the time is up, so that no call (a
// prompt nobody answers, a service that hangs) blocks for longer.
class Deadline {
public:
    // The watcher sleeps on a condition variable that nothing notifies: the predicate stays false,
    // so the wait ends only when the time is up or a stop is requested. The limit starts here, not
    // at the first service call.
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()),
          watcher_([cancellable = cancellable_.get(), timeout](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, timeout, [] { return false; });
              // A stop means the Deadline is being destroyed because the call finished in time, so
              // nothing is cancelled.
              if (!stop.stop_requested()) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}

    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    ObjectPtr<GCancellable> cancellable_;
    // Declared after `cancellable_` so that it is destroyed first: the jthread requests a stop and
    // joins, and the raw pointer its thread holds stays valid until then.
    std::jthread watcher_;
};

// How a query without an access group is read. With `exact` it stands for an item stored without a
// group, which add() needs to tell duplicates apart; with `asQueried` the group is left out of the
// search, so items of all groups match.
enum class GroupMatch {
    // The query's group, or "no group" (the empty text) when it has none.
    exact,
    // The query's group, or any group when it has none.
    asQueried,
};

// The attribute table of a query; it points into the UTF-8 copies it keeps.
class Attributes {
public:
    // The table is made without destroy functions and only borrows its keys and values. The byte
    // arrays are therefore declared before `table_`: they are filled before their pointers are
    // inserted, and released after the table.
    Attributes(const KeychainQuery& query, GroupMatch match)
        : service_(query.service.toUtf8()), account_(query.account.toUtf8()),
          group_(query.accessGroup.value_or(QString()).toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>(kServiceAttribute), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>(kAccountAttribute), account_.data());
        // For a query without a group, `exact` inserts the empty text as group, while `asQueried`
        // inserts only service and account.
        if (query.accessGroup || match == GroupMatch::exact) {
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
// failure of the operation itself.
bool meansUnavailable(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        // This is also how an expired Deadline shows up, so a time-out is reported as the service
        // being unavailable and not as an I/O error.
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_TIMED_OUT:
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
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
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
    // `deadline_` is declared first, so the time limit already covers connecting. On failure
    // `service_` stays null and the status is set, which search() checks before it touches the
    // service.
    Call(std::chrono::milliseconds timeout, const char* operation)
        : deadline_(timeout), operation_(operation) {
        GError* error = nullptr;
        service_.reset(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline_.cancellable(), &error));
        if (!service_) {
            const ErrorPtr owned(error);
            qCWarning(keychainLog)
                << operation_
                << "- no secret service:" << (owned ? owned->message : "unknown error");
            status_ = keychain_status::notAvailable;
        }
    }

    int status() const { return status_; }

    // The matching items (null when none), or nothing after a failure.
    std::optional<ItemList> search(const Attributes& attributes, int flags) {
        if (status_ != keychain_status::success) {
            return std::nullopt;
        }
        GError* error = nullptr;
        ItemList items(secret_service_search_sync(service_.get(), itemSchema(), attributes.table(),
                                                  static_cast<SecretSearchFlags>(flags),
                                                  deadline_.cancellable(), &error));
        // A null list alone only says that nothing matched; the error is what marks a failure.
        if (error) {
            fail(error);
            return std::nullopt;
        }
        return items;
    }

    // Call only after a successful search(), since the service pointer is used unchecked. The null
    // argument selects the default collection. libsecret replaces an item with the same
    // attributes, so the caller has to look for a duplicate beforehand.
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

    // Replaces the secret of an existing item and leaves its label and attributes as they are.
    bool setData(SecretItem* item, const QByteArray& data) {
        if (!requireUnlocked(item)) {
            return false;
        }
        const ValuePtr value(secret_value_new(data.constData(), data.size(), kContentType));
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(item, value.get(), deadline_.cancellable(), &error)) {
            return fail(error);
        }
        return true;
    }

    bool remove(SecretItem* item) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, deadline_.cancellable(), &error)) {
            return fail(error);
        }
        return true;
    }

    // A search with the unlock flag can still return a locked item, for instance when the prompt
    // was dismissed. The status is set here because no GError exists in that case.
    bool requireUnlocked(SecretItem* item) {
        if (secret_item_get_locked(item)) {
            qCWarning(keychainLog) << operation_ << "- the item stays locked";
            status_ = keychain_status::notAvailable;
            return false;
        }
        return true;
    }

private:
    // Takes ownership of `error` and records the status that the public method returns. It gives
    // false in every case, so a caller can write `return fail(error)`. A null error counts as an
    // I/O error.
    bool fail(GError* error) {
        const ErrorPtr owned(error);
        if (owned && meansUnavailable(owned.get())) {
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
    const char* operation_;
    ObjectPtr<SecretService> service_;
    int status_ = keychain_status::success;
};

// The reverse of what Attributes writes: a missing group and an empty one both come back as no
// group. The text is copied into a QString before the table that owns it is released.
std::optional<QString> accessGroupOf(SecretItem* item) {
    const TablePtr attributes(secret_item_get_attributes(item));
    const auto* group =
        static_cast<const char*>(g_hash_table_lookup(attributes.get(), kAccessGroupAttribute));
    if (!group || *group == '\0') {
        return std::nullopt;
    }
    return QString::fromUtf8(group);
}

QString labelOf(const KeychainQuery& query) {
    return query.account + QStringLiteral(" (") + query.service + u')';
}

// Runs `act` on every unlocked item the query matches, stopping at the first
// failure; item not found when nothing matches.
template <typename Act> int forEachMatch(Call& call, const KeychainQuery& query, Act act) {
    // The temporary Attributes lives until the end of this statement, which is long enough because
    // the search is synchronous.
    const auto found = call.search(Attributes(query, GroupMatch::asQueried),
                                   SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    if (!found) {
        return call.status();
    }
    if (!*found) {
        return keychain_status::itemNotFound;
    }
    // `found` owns the items during the loop; `act` gets a borrowed pointer.
    for (GList* node = found->get(); node; node = node->next) {
        if (!act(static_cast<SecretItem*>(node->data))) {
            return call.status();
        }
    }
    return keychain_status::success;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}

// With a null `item` this only tells whether a match exists: nothing is unlocked and no secret is
// loaded, so the user sees no prompt. Otherwise the match is unlocked and its data and group are
// copied out; `item` is written only on success.
int SecretServiceKeychain::copyMatching(const KeychainQuery& query, KeychainItem* item) {
    Call call(timeout_, "copyMatching");
    const int flags = item ? SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
    const auto found = call.search(Attributes(query, GroupMatch::asQueried), flags);
    if (!found) {
        return call.status();
    }
    if (!*found) {
        return keychain_status::itemNotFound;
    }
    if (!item) {
        return keychain_status::success;
    }
    // Without SECRET_SEARCH_ALL the service returns at most one match, so the head of the list is
    // the whole result.
    auto* first = static_cast<SecretItem*>((*found)->data);
    if (!call.requireUnlocked(first)) {
        return call.status();
    }
    const ValuePtr value(secret_item_get_secret(first));
    // The item was found and is unlocked, so a missing secret is neither "not found" nor
    // "unavailable".
    if (!value) {
        qCWarning(keychainLog) << "copyMatching - the service gave no data for the item";
        return keychain_status::ioError;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The explicit length keeps zero bytes inside the data; reading it as a C string would cut it
    // at the first one.
    item->data = QByteArray(bytes, static_cast<qsizetype>(length));
    item->accessGroup = accessGroupOf(first);
    return keychain_status::success;
}

// The same exact attributes serve the search and the store, so what is checked is what gets
// written. An item of the same service and account in a group is no duplicate of one without a
// group.
int SecretServiceKeychain::add(const KeychainQuery& query, const QByteArray& data) {
    Call call(timeout_, "add");
    const Attributes attributes(query, GroupMatch::exact);
    // No unlocking is needed to see that an item exists, so a locked one counts as a duplicate
    // too.
    const auto existing = call.search(attributes, SECRET_SEARCH_NONE);
    if (!existing) {
        return call.status();
    }
    if (*existing) {
        return keychain_status::duplicateItem;
    }
    return call.store(attributes, labelOf(query), data) ? keychain_status::success : call.status();
}

// Writes the same data to every match; without a group in the query that can be several items, one
// in each group.
int SecretServiceKeychain::update(const KeychainQuery& query, const QByteArray& data) {
    Call call(timeout_, "update");
    return forEachMatch(call, query, [&](SecretItem* item) { return call.setData(item, data); });
}

// Like update(), works on all matches, and reports item not found when there are none.
int SecretServiceKeychain::remove(const KeychainQuery& query) {
    Call call(timeout_, "remove");
    return forEachMatch(call, query, [&](SecretItem* item) { return call.remove(item); });
}

} // namespace tovani::platform
