#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "kit/account/keychain_operations.h"
#include "platform/keychain/keychain_backend.h"

namespace tovani::kit {

// The generic-password items of the account (session, provisioning capability,
// device identifier): their shared query, and reading (with the move into the
// access group), writing and deleting them. Nothing throws; failures give
// nothing or false, and are logged with their status by the operations.
class Keychain {
public:
    Keychain() = delete;

    // The service of every account item: the application identifier followed by ".session".
    static QString service();

    // The access group the application is built with, or none.
    static std::optional<QString> accessGroup();
    // The group rule: a configured value that is not empty and is not an
    // unexpanded build-setting reference ("$(") names the group.
    static std::optional<QString> accessGroup(const std::optional<QString>& configured);

    // The base query of the item `account`; in `accessGroup` when one is given.
    static platform::KeychainQuery query(const QString& account,
                                         const std::optional<QString>& accessGroup);

    // The data of one item matching `query`.
    static std::optional<QByteArray> copyData(const platform::KeychainQuery& query,
                                              const KeychainOperations& operations);

    // The item's data. An item found only in another access group is copied
    // into `accessGroup`, read back, and only then deleted from its old group;
    // the move is best effort and the data is returned whatever happens to it.
    static std::optional<QByteArray> read(const QString& account,
                                          const std::optional<QString>& accessGroup,
                                          const KeychainOperations& operations);

    // Replaces the item's data, or adds the item; true when stored.
    static bool write(const QByteArray& data, const QString& account);
    static bool write(const QByteArray& data, const QString& account,
                      const std::optional<QString>& accessGroup,
                      const KeychainOperations& operations);

    // Deletes the item from every access group.
    static void remove(const QString& account);
    static void remove(const QString& account, const KeychainOperations& operations);

    // Conveniences over `read` (configured group, system keychain) and `write`.
    static std::optional<QByteArray> data(const QString& account);
    static std::optional<QString> string(const QString& account);
    static bool set(const QByteArray& data, const QString& account);
    static bool setString(const QString& text, const QString& account);
};

} // namespace tovani::kit
