#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "kit/account/keychain_operations.h"

namespace tovani::kit {

// This machine's identity towards the backend: a random identifier kept in the
// keychain, and a display name of the model family and the identifier's start.
struct DeviceIdentity {
    // Normally 32 lower-case hexadecimal digits.
    QString id;
    // The model family, " · " and the first four characters of `id`.
    QString name;

    bool operator==(const DeviceIdentity&) const = default;

    // A source of secure random bytes; nothing when it fails.
    using RandomBytes = std::function<std::optional<QByteArray>(qsizetype count)>;

    // The item holding the identifier.
    static QString account();

    // This machine's identity, creating and storing the identifier on first use.
    static DeviceIdentity current();
    static DeviceIdentity current(const std::optional<QString>& accessGroup,
                                  const KeychainOperations& operations);

    // The stored identifier, or a new one that it tries to store. An identifier
    // that could not be stored still serves for this run.
    static QString loadOrCreateId(const std::optional<QString>& accessGroup,
                                  const KeychainOperations& operations);

    // A new identifier of 16 random bytes as 32 lower-case hexadecimal digits.
    // When the secure source fails, the identifier comes from the process's
    // own generator instead: still unique, never a run of zeros.
    static QString generateId();
    static QString generateId(const RandomBytes& random);

    // The family of this machine's model.
    static QString modelName();
    // The family of the model `model`: the Mac families by their prefixes, the
    // product name itself for other makers, "Linux" when there is none.
    static QString modelName(const QString& model);
};

} // namespace tovani::kit
