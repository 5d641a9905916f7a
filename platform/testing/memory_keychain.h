#pragma once

#include <QList>

#include <map>

#include "platform/keychain/keychain_backend.h"

namespace tovani::platform {

// An in-memory keychain for tests, with fault injection: a chosen operation
// answers a chosen status (once, or always) instead of running.
class MemoryKeychain final : public KeychainBackend {
public:
    enum class Operation { copyMatching, add, update, remove, accounts };

    int copyMatching(const KeychainQuery& query, KeychainItem* item) override;
    int add(const KeychainQuery& query, const QByteArray& data) override;
    int update(const KeychainQuery& query, const QByteArray& data) override;
    int remove(const KeychainQuery& query) override;
    int accounts(const QString& service, const std::optional<QString>& accessGroup,
                 const QString& prefix, QStringList* found) override;

    // The next `times` calls of `operation` answer `status` (times < 0: every call).
    void failNext(Operation operation, int status, int times = 1);
    void clearFaults();

    // Stores an item directly, bypassing faults (test set-up).
    void put(const QString& service, const QString& account, std::optional<QString> accessGroup,
             const QByteArray& data);
    QList<KeychainItem> items(const QString& service, const QString& account) const;
    int callCount(Operation operation) const;

private:
    struct Stored {
        QString service;
        QString account;
        std::optional<QString> accessGroup;
        QByteArray data;
    };
    struct Fault {
        int status = 0;
        int remaining = 0;
    };
    static bool matches(const Stored& stored, const KeychainQuery& query);
    std::optional<int> takeFault(Operation operation);

    QList<Stored> items_;
    std::map<Operation, Fault> faults_;
    std::map<Operation, int> calls_;
};

} // namespace tovani::platform
