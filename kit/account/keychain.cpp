/*
 * Reads, writes and deletes the account's keychain items through a passed set of operations, all
 * addressed by the same service name. Reading also moves an item found outside the configured
 * access group: copy, verify, then delete the old one. The short forms at the end use the
 * configured group and the system keychain.
 */
#include "kit/account/keychain.h"

#include "kit/text/utf8_text.h"

namespace tovani::kit {

namespace status = platform::keychain_status;

QString Keychain::service() {
    return QStringLiteral(TOVANI_APP_IDENTIFIER ".session");
}

std::optional<QString> Keychain::accessGroup() {
    return accessGroup(QStringLiteral(TOVANI_APP_KEYCHAIN_GROUP));
}

std::optional<QString> Keychain::accessGroup(const std::optional<QString>& configured) {
    // An unexpanded "$(" reference would name a group that does not exist, so it counts as no
    // group.
    if (!configured || configured->isEmpty() || configured->contains(QStringLiteral("$("))) {
        return std::nullopt;
    }
    return configured;
}

platform::KeychainQuery Keychain::query(const QString& account,
                                        const std::optional<QString>& accessGroup) {
    return platform::KeychainQuery{service(), account, accessGroup};
}

std::optional<QByteArray> Keychain::copyData(const platform::KeychainQuery& query,
                                             const KeychainOperations& operations) {
    platform::KeychainItem item;
    // Every failure status looks like a missing item to the caller.
    if (operations.copyMatching(query, &item) != status::success) {
        return std::nullopt;
    }
    return item.data;
}

std::optional<QByteArray> Keychain::read(const QString& account,
                                         const std::optional<QString>& accessGroup,
                                         const KeychainOperations& operations) {
    if (auto inGroup = copyData(query(account, accessGroup), operations)) {
        return inGroup;
    }
    if (!accessGroup) {
        return std::nullopt;
    }
    // The search without a group can find the item elsewhere; the whole item is fetched because
    // its own group decides whether it moves.
    platform::KeychainItem found;
    if (operations.copyMatching(query(account, std::nullopt), &found) != status::success) {
        return std::nullopt;
    }
    // An item already in the target group must stop here: the steps below would copy it onto
    // itself and then delete the only copy.
    if (!found.accessGroup || found.accessGroup == accessGroup) {
        return found.data;
    }
    const auto target = query(account, accessGroup);
    auto copied = operations.update(target, found.data);
    // The target may already hold an item that the first read could not return, so update comes
    // before add.
    if (copied == status::itemNotFound) {
        copied = operations.add(target, found.data);
    }
    if (copied != status::success) {
        return found.data;
    }
    // The old item goes only once the copy is known to hold the same bytes.
    if (copyData(target, operations) != found.data) {
        return found.data;
    }
    // The query names the old group, since one without a group would delete the new copy as well.
    operations.remove(query(account, found.accessGroup));
    return found.data;
}

bool Keychain::write(const QByteArray& data, const QString& account) {
    return write(data, account, accessGroup(), KeychainOperations::system());
}

bool Keychain::write(const QByteArray& data, const QString& account,
                     const std::optional<QString>& accessGroup,
                     const KeychainOperations& operations) {
    const auto target = query(account, accessGroup);
    auto result = operations.update(target, data);
    // Only a missing item leads to an add; any other failed update is returned as false.
    if (result == status::itemNotFound) {
        result = operations.add(target, data);
    }
    return result == status::success;
}

void Keychain::remove(const QString& account) {
    remove(account, KeychainOperations::system());
}

void Keychain::remove(const QString& account, const KeychainOperations& operations) {
    // Leaving the group out makes the deletion reach the item in every group, including one not
    // yet moved.
    operations.remove(query(account, std::nullopt));
}

std::optional<QByteArray> Keychain::data(const QString& account) {
    return read(account, accessGroup(), KeychainOperations::system());
}

std::optional<QString> Keychain::string(const QString& account) {
    const auto bytes = data(account);
    // Bytes that do not decode as UTF-8 give nothing, the same as a missing item.
    return bytes ? decodeUtf8(*bytes) : std::nullopt;
}

bool Keychain::set(const QByteArray& data, const QString& account) {
    return write(data, account);
}

bool Keychain::setString(const QString& text, const QString& account) {
    return write(text.toUtf8(), account);
}

} // namespace tovani::kit
