/*
 * Answers keychain calls from a list of items in memory, reporting each result as a status. The
 * backend calls start with takeFault, which counts the call and may supply a status to return at
 * once, so a faulted call changes neither the items nor the caller's output. An item is identified
 * by service, account and access group together; add compares the group exactly, while the other
 * calls take a missing group to mean any group.
 */
#include "platform/testing/memory_keychain.h"

namespace tovani::platform {

bool MemoryKeychain::matches(const Stored& stored, const KeychainQuery& query) {
    // A query without a group matches items in group "a" as well as items without one; a query for
    // group "a" does not match an item without a group.
    return stored.service == query.service && stored.account == query.account &&
           (!query.accessGroup || stored.accessGroup == query.accessGroup);
}

std::optional<int> MemoryKeychain::takeFault(Operation operation) {
    ++calls_[operation];
    auto found = faults_.find(operation);
    if (found == faults_.end() || found->second.remaining == 0) {
        return std::nullopt;
    }
    // Counts down to 0, which means spent; a negative count stays as it is and keeps failing.
    if (found->second.remaining > 0) {
        --found->second.remaining;
    }
    return found->second.status;
}

int MemoryKeychain::copyMatching(const KeychainQuery& query, KeychainItem* item) {
    if (auto fault = takeFault(Operation::copyMatching)) {
        return *fault;
    }
    for (const auto& stored : items_) {
        if (matches(stored, query)) {
            // The earliest stored match wins. A null item asks only whether a match exists.
            if (item) {
                *item = KeychainItem{stored.data, stored.accessGroup};
            }
            return keychain_status::success;
        }
    }
    return keychain_status::itemNotFound;
}

int MemoryKeychain::add(const KeychainQuery& query, const QByteArray& data) {
    if (auto fault = takeFault(Operation::add)) {
        return *fault;
    }
    for (const auto& stored : items_) {
        // Not matches(), which would let an add without a group collide with the same account in
        // group "a". Here the two are separate items.
        if (stored.service == query.service && stored.account == query.account &&
            stored.accessGroup == query.accessGroup) {
            return keychain_status::duplicateItem;
        }
    }
    items_.append(Stored{query.service, query.account, query.accessGroup, data});
    return keychain_status::success;
}

int MemoryKeychain::update(const KeychainQuery& query, const QByteArray& data) {
    if (auto fault = takeFault(Operation::update)) {
        return *fault;
    }
    bool found = false;
    // Does not stop at the first match: without a group in the query, the account's data changes
    // in every group.
    for (auto& stored : items_) {
        if (matches(stored, query)) {
            stored.data = data;
            found = true;
        }
    }
    return found ? keychain_status::success : keychain_status::itemNotFound;
}

int MemoryKeychain::remove(const KeychainQuery& query) {
    if (auto fault = takeFault(Operation::remove)) {
        return *fault;
    }
    const auto removed =
        items_.removeIf([&query](const Stored& stored) { return matches(stored, query); });
    return removed > 0 ? keychain_status::success : keychain_status::itemNotFound;
}

int MemoryKeychain::accounts(const QString& service, const std::optional<QString>& accessGroup,
                             const QString& prefix, QStringList* found) {
    if (auto fault = takeFault(Operation::accounts)) {
        return *fault;
    }
    // Built apart and then moved, so the caller's list is replaced, not extended. An account
    // stored in two groups is named once, an empty prefix accepts all accounts, and finding none
    // is still a success with an empty list.
    QStringList names;
    for (const auto& stored : items_) {
        if (stored.service == service && (!accessGroup || stored.accessGroup == accessGroup) &&
            stored.account.startsWith(prefix) && !names.contains(stored.account)) {
            names.append(stored.account);
        }
    }
    if (found) {
        *found = std::move(names);
    }
    return keychain_status::success;
}

void MemoryKeychain::failNext(Operation operation, int status, int times) {
    faults_[operation] = Fault{status, times};
}

void MemoryKeychain::clearFaults() {
    // Drops the planned failures only; the call counts stay.
    faults_.clear();
}

void MemoryKeychain::put(const QString& service, const QString& account,
                         std::optional<QString> accessGroup, const QByteArray& data) {
    // Removing the exact same item first keeps the identity unique. The new one goes to the end of
    // the list, which can change what copyMatching finds first. accessGroup is compared here
    // before it is moved from below.
    items_.removeIf([&](const Stored& stored) {
        return stored.service == service && stored.account == account &&
               stored.accessGroup == accessGroup;
    });
    items_.append(Stored{service, account, std::move(accessGroup), data});
}

QList<KeychainItem> MemoryKeychain::items(const QString& service, const QString& account) const {
    QList<KeychainItem> found;
    for (const auto& stored : items_) {
        if (stored.service == service && stored.account == account) {
            found.append(KeychainItem{stored.data, stored.accessGroup});
        }
    }
    return found;
}

int MemoryKeychain::callCount(Operation operation) const {
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

} // namespace tovani::platform
