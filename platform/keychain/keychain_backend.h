#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovani::platform {

// Status codes of keychain operations, as the callers test them.
namespace keychain_status {
constexpr int success = 0;
constexpr int itemNotFound = -25300;
constexpr int duplicateItem = -25299;
// No secret store answers (no secret service, locked and refused, ...).
constexpr int notAvailable = -25291;
// Any other failure.
constexpr int ioError = -36;
} // namespace keychain_status

// A generic-password item's identity. An access group of nullopt means "no
// group" when adding, and "any group" when matching.
struct KeychainQuery {
    QString service;
    QString account;
    std::optional<QString> accessGroup;
};

struct KeychainItem {
    QByteArray data;
    // nullopt for an item stored without a group.
    std::optional<QString> accessGroup;
};

// The generic-password store of the platform. All calls are synchronous.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;

    // Finds one matching item; fills `item` when given and found.
    virtual int copyMatching(const KeychainQuery& query, KeychainItem* item) = 0;
    // Adds an item; duplicateItem when one with the same service, account and group exists.
    virtual int add(const KeychainQuery& query, const QByteArray& data) = 0;
    // Replaces the data of every matching item; itemNotFound when none matches.
    virtual int update(const KeychainQuery& query, const QByteArray& data) = 0;
    // Deletes every matching item; itemNotFound when none matches.
    virtual int remove(const KeychainQuery& query) = 0;
    // The accounts of the items of `service` (in `accessGroup`, any group for
    // nullopt) that begin with `prefix`, each once; reads no item's data.
    // Success with none found.
    virtual int accounts(const QString& service, const std::optional<QString>& accessGroup,
                         const QString& prefix, QStringList* found) = 0;
};

} // namespace tovani::platform
