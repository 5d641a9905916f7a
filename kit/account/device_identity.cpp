/*
 * Gives the machine a lasting identifier and a display name built from it. The keychain is asked
 * first; a new identifier is generated only when no usable one is stored, and one stored by
 * another process in the meantime wins over it. The shorter overloads supply the system keychain,
 * random source and model name to the ones that take them as arguments.
 */
#include "kit/account/device_identity.h"

#include <QRandomGenerator>

#include <array>

#include "kit/account/keychain.h"
#include "kit/text/utf8_text.h"
#include "platform/runtime/secure_random.h"
#include "platform/os/system_info.h"

namespace tovani::kit {

namespace {

namespace status = platform::keychain_status;

constexpr qsizetype kIdBytes = 16;
// A stored identifier shorter than this is unusable and gets replaced.
constexpr qsizetype kMinStoredIdLength = 16;
constexpr qsizetype kIdPrefixLength = 4;
// Keeps a firmware's product name readable in a device list.
constexpr qsizetype kMaxProductNameLength = 48;

// Missing data, undecodable bytes and a text of 15 characters or fewer all give nothing, so the
// caller replaces them alike.
std::optional<QString> usableId(const std::optional<QByteArray>& data) {
    if (!data) {
        return std::nullopt;
    }
    auto text = decodeUtf8(*data);
    if (!text || characterCount(*text) < kMinStoredIdLength) {
        return std::nullopt;
    }
    return text;
}

// `simplified` first turns tabs and line breaks into single spaces, which keeps words apart; the
// loop then drops the remaining control and format characters. Dropping one at either end can
// expose a space, hence the later trim.
QString productName(const QString& model) {
    QString name;
    for (const QChar c : model.simplified()) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format) {
            name.append(c);
        }
    }
    return leadingCharacters(name.trimmed(), kMaxProductNameLength);
}

} // namespace

QString DeviceIdentity::account() {
    return QStringLiteral("deviceId");
}

DeviceIdentity DeviceIdentity::current() {
    return current(Keychain::accessGroup(), KeychainOperations::system());
}

DeviceIdentity DeviceIdentity::current(const std::optional<QString>& accessGroup,
                                       const KeychainOperations& operations) {
    const QString id = loadOrCreateId(accessGroup, operations);
    return DeviceIdentity{id, modelName() + QStringLiteral(" \u00B7 ") +
                                  leadingCharacters(id, kIdPrefixLength)};
}

QString DeviceIdentity::loadOrCreateId(const std::optional<QString>& accessGroup,
                                       const KeychainOperations& operations) {
    const auto stored = Keychain::read(account(), accessGroup, operations);
    if (auto id = usableId(stored)) {
        return *id;
    }
    const QString id = generateId();
    const QByteArray bytes = id.toUtf8();
    bool kept = false;
    // An unusable stored item is overwritten. When nothing was read, a plain add is used instead,
    // because it reports a duplicate rather than replacing an identifier another process has just
    // stored.
    if (stored) {
        kept = Keychain::write(bytes, account(), accessGroup, operations);
    } else {
        const auto added = operations.add(Keychain::query(account(), accessGroup), bytes);
        if (added == status::duplicateItem) {
            // Another process stored one meanwhile, or it sits where the first read missed it.
            if (auto existing = usableId(Keychain::read(account(), accessGroup, operations))) {
                return *existing;
            }
        }
        // After a duplicate that holds no usable identifier this stays false, and the new
        // identifier is returned unstored.
        kept = added == status::success;
    }
    if (!kept) {
        qCWarning(keychainLog) << "device identifier not stored; it serves this run only";
    }
    return id;
}

QString DeviceIdentity::generateId() {
    return generateId(platform::secureRandomBytes);
}

QString DeviceIdentity::generateId(const RandomBytes& random) {
    auto bytes = random(kIdBytes);
    // A short or long answer counts as a failure too, so the result is always 32 digits.
    if (!bytes || bytes->size() != kIdBytes) {
        qCWarning(keychainLog) << "secure random source failed; using the process generator";
        // Four 32-bit words give exactly the 16 bytes needed.
        std::array<quint32, kIdBytes / sizeof(quint32)> words{};
        QRandomGenerator::system()->fillRange(words.data(), words.size());
        bytes = QByteArray(reinterpret_cast<const char*>(words.data()), kIdBytes);
    }
    return QString::fromLatin1(bytes->toHex());
}

QString DeviceIdentity::modelName() {
    return modelName(platform::systemModelName());
}

QString DeviceIdentity::modelName(const QString& model) {
    struct Family {
        const char* prefix;
        const char* name;
    };
    // The first matching prefix wins, so longer ones must come first: "MacBookPro18,3" also starts
    // with "MacBook" and "Mac".
    static constexpr std::array<Family, 7> kFamilies{{
        {"MacBookPro", "MacBook Pro"},
        {"MacBookAir", "MacBook Air"},
        {"MacBook", "MacBook"},
        {"iMac", "iMac"},
        {"Macmini", "Mac mini"},
        {"MacPro", "Mac Pro"},
        {"Mac", "Mac"},
    }};
    for (const auto& family : kFamilies) {
        if (model.startsWith(QLatin1String(family.prefix))) {
            return QString::fromLatin1(family.name);
        }
    }
    // A model of nothing but spaces or control characters ends up empty here and becomes "Linux".
    const QString product = productName(model);
    return product.isEmpty() ? QStringLiteral("Linux") : product;
}

} // namespace tovani::kit
