#include "fuzz/fuzz_check.h"
#include "kit/account/device_identity.h"
#include "kit/account/migration/flutter_migration.h"
#include "kit/account/keychain.h"
#include "kit/account/session.h"
#include "kit/account/session_store.h"
#include "kit/account/streak_store.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/memory_keychain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <array>

using namespace tovani;
using kit::FlutterMigration;
using platform::MemoryKeychain;

namespace {

const QString kEarlierService = QStringLiteral("flutter_secure_storage_service");

// The input: a line of option letters, a line with the user-defaults file, a line with
// the earlier session item, and the earlier device identifier item (the rest). Letters:
// "s" and "d" store the two earlier items, "k" stores a session of this edition, "n"
// uses no access group, "r", "a", "u" make the next keychain read, add or update fail
// (upper case: every one).
struct Input {
    QByteArray options;
    QByteArray defaultsFile;
    QByteArray earlierSession;
    QByteArray earlierDeviceId;

    explicit Input(const QByteArray& bytes) {
        std::array<QByteArray, 4> parts;
        qsizetype from = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const qsizetype end = i + 1 < parts.size() ? bytes.indexOf('\n', from) : -1;
            parts[i] = bytes.mid(from, end < 0 ? -1 : end - from);
            if (end < 0) {
                break;
            }
            from = end + 1;
        }
        options = parts[0];
        defaultsFile = parts[1];
        earlierSession = parts[2];
        earlierDeviceId = parts[3];
    }

    bool has(char option) const { return options.contains(option); }
};

// True when any fault was injected.
bool injectFaults(MemoryKeychain& keychain, const Input& input) {
    static constexpr std::array<std::pair<char, MemoryKeychain::Operation>, 3> faults{{
        {'r', MemoryKeychain::Operation::copyMatching},
        {'a', MemoryKeychain::Operation::add},
        {'u', MemoryKeychain::Operation::update},
    }};
    bool injected = false;
    for (const auto& [letter, operation] : faults) {
        if (input.has(char(letter - 'a' + 'A'))) {
            keychain.failNext(operation, platform::keychain_status::ioError, -1);
            injected = true;
        } else if (input.has(letter)) {
            keychain.failNext(operation, platform::keychain_status::ioError);
            injected = true;
        }
    }
    return injected;
}

QList<QByteArray> stored(const MemoryKeychain& keychain, const QString& service,
                         const QString& account) {
    QList<QByteArray> data;
    for (const auto& item : keychain.items(service, account)) {
        data.append(item.data);
    }
    return data;
}

bool isDeviceId(const QByteArray& data) {
    return data.size() >= 16 && data.size() <= 128 &&
           std::all_of(data.begin(), data.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
           });
}

// What holds after every run: the session item of this edition decodes (or is the one
// that was there), the device identifier is a valid one, and what the earlier edition
// left is untouched.
void checkStores(const MemoryKeychain& keychain, const std::optional<QByteArray>& ownSession,
                 const Input& input) {
    const QList<QByteArray> sessions =
        stored(keychain, kit::Keychain::service(), kit::SessionStore::sessionAccount());
    FUZZ_CHECK(sessions.size() <= 1);
    for (const QByteArray& session : sessions) {
        FUZZ_CHECK(ownSession ? session == *ownSession
                              : kit::Session::fromJson(session).has_value());
    }
    for (const QByteArray& id :
         stored(keychain, kit::Keychain::service(), kit::DeviceIdentity::account())) {
        FUZZ_CHECK(isDeviceId(id));
    }
    FUZZ_CHECK(stored(keychain, kEarlierService, kit::SessionStore::sessionAccount()) ==
               (input.has('s') ? QList{input.earlierSession} : QList<QByteArray>()));
    FUZZ_CHECK(stored(keychain, kEarlierService, kit::DeviceIdentity::account()) ==
               (input.has('d') ? QList{input.earlierDeviceId} : QList<QByteArray>()));
}

// The keys the import writes: the file holds what the store holds.
void checkWritten(const platform::Defaults& defaults) {
    static const QStringList keys = {
        FlutterMigration::completionKey,     kit::StreakStore::Key::days,
        kit::StreakStore::Key::lastDay,      kit::StreakStore::Key::todayKey,
        kit::StreakStore::Key::todaySeconds, QStringLiteral("onboarded"),
        QStringLiteral("splitDomains"),      QStringLiteral("nativeFailoverSequence"),
        QStringLiteral("splitLocalDirect"),  QStringLiteral("country"),
        QStringLiteral("exitCountry")};
    const platform::Defaults reread(defaults.filePath());
    for (const QString& key : keys) {
        FUZZ_CHECK(reread.value(key) == defaults.value(key));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietQtLog();
    return 0;
}

// Any data an earlier edition left (its user defaults and secure-storage items), with
// or without keychain faults: the import never fails, never writes a session item that
// does not decode nor replaces one this edition holds, changes nothing of the earlier
// data, completes when nothing failed, and an interrupted import completes when run again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    QDir(folder.path()).removeRecursively();
    QDir().mkpath(folder.path());
    const QString path = QDir(folder.path()).filePath(QStringLiteral("defaults.json"));
    const Input input(fuzz::bytes(data, size));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(input.defaultsFile) == input.defaultsFile.size());
    }

    const std::optional<QString> group =
        input.has('n') ? std::nullopt : std::optional(QStringLiteral("T3AM.app.tovani"));
    MemoryKeychain keychain;
    if (input.has('s')) {
        keychain.put(kEarlierService, kit::SessionStore::sessionAccount(), std::nullopt,
                     input.earlierSession);
    }
    if (input.has('d')) {
        keychain.put(kEarlierService, kit::DeviceIdentity::account(), std::nullopt,
                     input.earlierDeviceId);
    }
    std::optional<QByteArray> ownSession;
    if (input.has('k')) {
        ownSession = kit::Session(QStringLiteral("own-token"), QStringLiteral("own-account"),
                                  QStringLiteral("email"))
                         .toJson();
        keychain.put(kit::Keychain::service(), kit::SessionStore::sessionAccount(), group,
                     *ownSession);
    }
    const bool faults = injectFaults(keychain, input);

    platform::Defaults defaults(path);
    const QJsonObject earlier = QJsonDocument::fromJson(input.defaultsFile).object();
    QList<std::pair<QString, std::optional<QJsonValue>>> earlierValues;
    for (const QString& key : earlier.keys()) {
        if (key.startsWith(QStringLiteral("flutter."))) {
            earlierValues.append({key, defaults.value(key)});
        }
    }
    const auto operations = kit::KeychainOperations::over(keychain);

    const auto report = FlutterMigration::migrate(defaults, group, operations);
    checkStores(keychain, ownSession, input);
    checkWritten(defaults);
    for (const auto& [key, value] : earlierValues) {
        FUZZ_CHECK(defaults.value(key) == value);
    }
    FUZZ_CHECK(defaults.boolean(FlutterMigration::completionKey) == report.complete);
    FUZZ_CHECK(!report.session || !ownSession);
    if (report.session) {
        FUZZ_CHECK(stored(keychain, kit::Keychain::service(), kit::SessionStore::sessionAccount())
                       .size() == 1);
    }
    if (report.skipped) {
        FUZZ_CHECK(report == (FlutterMigration::Report{false, false, false, true, true}));
    }
    if (!faults) {
        FUZZ_CHECK(report.complete);
    }

    keychain.clearFaults();
    const auto again = FlutterMigration::migrate(defaults, group, operations);
    checkStores(keychain, ownSession, input);
    FUZZ_CHECK(again.complete);
    FUZZ_CHECK(again.skipped == report.complete);
    return 0;
}
