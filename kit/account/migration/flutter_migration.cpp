/*
 * Imports the device identifier, session, streak counters and a few settings that were stored
 * under the earlier names. The steps run in a fixed order, and a failed read of an earlier secret
 * item or a write that does not verify clears the report's complete flag without stopping the
 * steps after it. The completion key is set last and only if that flag survived. A later run may
 * therefore repeat the steps, and most of them first check whether their target is already filled.
 */
#include "kit/account/migration/flutter_migration.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <array>

#include "kit/text/country_code.h"
#include "kit/account/device_identity.h"
#include "kit/text/exact_integer.h"
#include "kit/api/answers/home_country.h"
#include "kit/text/json_reading.h"
#include "kit/account/keychain.h"
#include "kit/account/session.h"
#include "kit/account/session_store.h"
#include "kit/account/streak_store.h"
#include "kit/text/utf8_text.h"
#include "platform/desktop/defaults.h"

namespace tovani::kit {

namespace {

namespace status = platform::keychain_status;

const QString kEarlierService = QStringLiteral("flutter_secure_storage_service");
// Both limits are inclusive and apply after trimming: a 36-character UUID with hyphens passes, a
// 15-character text does not.
constexpr qsizetype kMinDeviceIdLength = 16;
constexpr qsizetype kMaxDeviceIdLength = 128;

QString earlier(QLatin1String key) {
    return QStringLiteral("flutter.") + key;
}

struct EarlierRead {
    // Not found and failed are kept apart because the first lets the import finish, while the
    // second must leave it open for another run.
    enum class Outcome { found, notFound, failed };
    Outcome outcome = Outcome::notFound;
    QByteArray data;
};

EarlierRead readEarlierItem(const QString& account, const KeychainOperations& operations) {
    platform::KeychainItem item;
    const int result = operations.copyMatching(
        platform::KeychainQuery{kEarlierService, account, std::nullopt}, &item);
    if (result == status::success) {
        return {EarlierRead::Outcome::found, item.data};
    }
    if (result == status::itemNotFound) {
        return {};
    }
    return {EarlierRead::Outcome::failed, {}};
}

// Plain ranges admit ASCII only; QChar's own letter and digit tests would also let accented
// letters and other scripts through.
bool isIdCharacter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-';
}

// Gives the trimmed identifier, or nothing when it is missing, too short, too long or holds
// another character, so the caller can try its next source.
std::optional<QString> validDeviceId(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    const QString trimmed = text->trimmed();
    const auto length = characterCount(trimmed);
    if (length < kMinDeviceIdLength || length > kMaxDeviceIdLength ||
        !std::all_of(trimmed.begin(), trimmed.end(), isIdCharacter)) {
        return std::nullopt;
    }
    return trimmed;
}

// Builds the part that both session sources share. The account id, sign-in method and email come
// from the preferences even when the token came from the secure item. A missing or empty method
// becomes "email", a missing account id becomes empty text, and an empty email stays absent.
Session baseSession(const platform::Defaults& defaults, const QString& token) {
    const QString method =
        defaults.string(earlier(QLatin1String("authMethod"))).value_or(QString());
    Session session(token, defaults.string(earlier(QLatin1String("accountId"))).value_or(QString()),
                    method.isEmpty() ? QStringLiteral("email") : method);
    const auto email = defaults.string(earlier(QLatin1String("userEmail")));
    if (email && !email->isEmpty()) {
        session.email = email;
    }
    return session;
}

// Decodes the earlier secure item, whose key names differ from those Session::fromJson expects.
// Only a wrong version or a missing or empty token rejects the item; the other fields fall back to
// defaults.
std::optional<Session> sessionFromItem(const platform::Defaults& defaults, const QByteArray& data) {
    const auto object = parseJSONObject(data);
    if (!object) {
        return std::nullopt;
    }
    const auto version = object->value(QStringLiteral("version"));
    const auto token = readText(*object, QStringLiteral("token"));
    if (!version.isDouble() || version.toDouble() != 1 || !token || token->isEmpty()) {
        return std::nullopt;
    }
    Session session = baseSession(defaults, *token);
    const QString config = readText(*object, QStringLiteral("config")).value_or(QString());
    QStringList others;
    // A missing or non-array value yields an empty array here, and elements that are not strings
    // are skipped, unlike the strict reading in Session::fromJson.
    for (const auto& element : object->value(QStringLiteral("candidates")).toArray()) {
        if (element.isString()) {
            others.append(element.toString());
        }
    }
    session.configLink = config.isEmpty() ? std::nullopt : std::optional(config);
    // The primary link goes first. An empty one is dropped by distinctLinks, so "a" with others
    // "b", "a" gives "a", "b".
    session.configCandidates = distinctLinks(QStringList{config} + others);
    const double receivedAt =
        readDouble(*object, QStringLiteral("last_good_received_at")).value_or(0);
    // A receipt time means something only together with a primary link; without one, or when
    // negative, it becomes 0, which stands for never.
    session.lastGoodReceivedAt = session.configLink && receivedAt >= 0 ? receivedAt : 0;
    const double maxSeen =
        readDouble(*object, QStringLiteral("last_good_max_wall_clock_seen")).value_or(0);
    // Keeps the highest time seen from falling below the receipt time: received 1000 with 900 seen
    // gives 1000. Without a receipt time both are 0.
    session.lastGoodMaxWallClockSeen =
        session.lastGoodReceivedAt > 0 ? std::max(session.lastGoodReceivedAt, maxSeen) : 0;
    session.deviceBlocked = readBool(*object, QStringLiteral("device_blocked")).value_or(false);
    // A limit of 0 or below is raised to 1, the same value a missing one gets.
    session.deviceLimit =
        std::max<qint64>(readInteger(*object, QStringLiteral("device_limit")).value_or(1), 1);
    return session;
}

// Fallback for when there is no secure item. The preferences supply no receipt time, so it stays 0
// and lastGoodUsable refuses the link until a route snapshot is applied.
std::optional<Session> sessionFromPreferences(const platform::Defaults& defaults) {
    const auto token = defaults.string(earlier(QLatin1String("subToken")));
    if (!token || token->isEmpty()) {
        return std::nullopt;
    }
    Session session = baseSession(defaults, *token);
    const QString config =
        defaults.string(earlier(QLatin1String("configLink"))).value_or(QString());
    const QStringList others =
        defaults.stringList(earlier(QLatin1String("configCandidates"))).value_or(QStringList());
    session.configLink = config.isEmpty() ? std::nullopt : std::optional(config);
    session.configCandidates = distinctLinks(QStringList{config} + others);
    return session;
}

std::optional<qint64> integerAt(const platform::Defaults& defaults, const QString& key) {
    const auto value = defaults.value(key);
    return value ? exactInteger(*value) : std::nullopt;
}

// The day count decides for the whole group: if this edition already has one, or the earlier one
// is missing or not an exact integer, no counter is touched.
bool importStreak(platform::Defaults& defaults) {
    if (defaults.contains(StreakStore::Key::days)) {
        return false;
    }
    const auto days = integerAt(defaults, earlier(QLatin1String("petStreakDays")));
    if (!days) {
        return false;
    }
    defaults.set(StreakStore::Key::days, *days);
    struct Pair {
        QLatin1String earlierName;
        QLatin1String key;
    };
    static constexpr std::array<Pair, 3> kPairs{{
        {QLatin1String("petStreakLastDay"), StreakStore::Key::lastDay},
        {QLatin1String("petStreakTodayKey"), StreakStore::Key::todayKey},
        {QLatin1String("petStreakTodaySec"), StreakStore::Key::todaySeconds},
    }};
    // These counters are optional; one that is missing or not an integer is left unset and does
    // not undo the import.
    for (const auto& pair : kPairs) {
        if (const auto value = integerAt(defaults, earlier(pair.earlierName))) {
            defaults.set(pair.key, *value);
        }
    }
    return true;
}

// Copies the value as it is, without checking its type. An existing value wins, which also makes a
// repeated run harmless to it.
void copyIfAbsent(platform::Defaults& defaults, QLatin1String key) {
    if (defaults.contains(key)) {
        return;
    }
    if (const auto value = defaults.value(earlier(key))) {
        defaults.set(key, *value);
    }
}

// Writes `bytes` to the item and reads them back; true when they read back equal.
bool writeVerified(const QByteArray& bytes, const QString& account,
                   const std::optional<QString>& accessGroup,
                   const KeychainOperations& operations) {
    if (!Keychain::write(bytes, account, accessGroup, operations)) {
        return false;
    }
    // A missing item compares unequal to the bytes, so a failed read-back counts as a failed
    // write.
    return Keychain::read(account, accessGroup, operations) == bytes;
}

} // namespace

FlutterMigration::Report FlutterMigration::run(platform::Defaults& defaults) {
    return migrate(defaults, Keychain::accessGroup(), KeychainOperations::system());
}

// Takes the access group and operations as arguments, so the whole import can run on another
// keychain than the system one.
FlutterMigration::Report FlutterMigration::migrate(platform::Defaults& defaults,
                                                   const std::optional<QString>& accessGroup,
                                                   const KeychainOperations& operations) {
    Report report;
    if (defaults.boolean(completionKey)) {
        report.complete = true;
        report.skipped = true;
        return report;
    }

    // The earlier item is read even when the preferences hold a usable identifier, so a failing
    // secret store keeps the run incomplete either way.
    const auto earlierId = readEarlierItem(DeviceIdentity::account(), operations);
    report.complete = earlierId.outcome != EarlierRead::Outcome::failed;
    // The preferences take precedence; the secure item is consulted only when they give no valid
    // identifier.
    auto candidate = validDeviceId(defaults.string(earlier(QLatin1String("deviceId"))));
    if (!candidate && earlierId.outcome == EarlierRead::Outcome::found) {
        candidate = validDeviceId(decodeUtf8(earlierId.data));
    }
    if (candidate) {
        const auto current = Keychain::read(DeviceIdentity::account(), accessGroup, operations);
        // An identical identifier is reported as imported without another write. A different one
        // is replaced, since the earlier identifier wins here.
        if (current && decodeUtf8(*current) == candidate) {
            report.deviceId = true;
        } else {
            report.deviceId = writeVerified(candidate->toUtf8(), DeviceIdentity::account(),
                                            accessGroup, operations);
            // Combined with the previous value so that a good write cannot hide the failed read
            // above.
            report.complete = report.complete && report.deviceId;
        }
    }

    // A session is wanted only if the earlier edition was signed in and had no clearing of its
    // secrets pending; otherwise the import would bring back an account being signed out.
    const bool wantsSession =
        !defaults.boolean(earlier(QLatin1String("sessionSecretClearPending"))) &&
        defaults.boolean(earlier(QLatin1String("loggedIn")));
    // A session item that can be read here is kept and the earlier one is not even looked up, so
    // report.session stays false.
    if (wantsSession && !Keychain::read(SessionStore::sessionAccount(), accessGroup, operations)) {
        const auto earlierSession = readEarlierItem(SessionStore::sessionAccount(), operations);
        std::optional<Session> session;
        switch (earlierSession.outcome) {
        case EarlierRead::Outcome::failed:
            report.complete = false;
            break;
        case EarlierRead::Outcome::notFound:
            // The preferences are used only when the item is known to be missing. After a failed
            // read they are not, because the item may still exist and be readable on a later run.
            session = sessionFromPreferences(defaults);
            break;
        case EarlierRead::Outcome::found:
            session = sessionFromItem(defaults, earlierSession.data);
            break;
        }
        // Nothing is written when no session could be built or encoded; only an attempted write
        // affects the completion flag here.
        if (const auto encoded = session ? session->toJson() : std::nullopt) {
            report.session =
                writeVerified(*encoded, SessionStore::sessionAccount(), accessGroup, operations);
            report.complete = report.complete && report.session;
        }
    }

    report.streak = importStreak(defaults);

    for (const auto key : {QLatin1String("onboarded"), QLatin1String("splitDomains"),
                           QLatin1String("nativeFailoverSequence")}) {
        copyIfAbsent(defaults, key);
    }
    const auto splitLocal = defaults.value(earlier(QLatin1String("splitLocalDirect")));
    if (splitLocal && splitLocal->isBool()) {
        defaults.set(QStringLiteral("splitLocalDirect"), *splitLocal);
    }
    if (!defaults.contains(QStringLiteral("country"))) {
        const QString country = HomeCountry::normalize(
            defaults.string(earlier(QLatin1String("country"))).value_or(QString()));
        // Normalizing turns a missing code into empty text first; an empty result is not stored,
        // so the key stays absent rather than blank.
        if (!country.isEmpty()) {
            defaults.set(QStringLiteral("country"), country);
        }
    }
    if (!defaults.contains(QStringLiteral("exitCountry"))) {
        const QString exitCountry = ExitCountryCode::normalize(
            defaults.string(earlier(QLatin1String("exitCountry"))).value_or(QString()));
        if (!exitCountry.isEmpty()) {
            defaults.set(QStringLiteral("exitCountry"), exitCountry);
        }
    }

    // Must stay after all other steps: once this key is set, later runs return at the top without
    // reading anything else.
    if (report.complete) {
        defaults.set(completionKey, true);
    }
    return report;
}

} // namespace tovani::kit
