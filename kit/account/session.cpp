/*
 * Implements the session record: choosing its links, judging how old they are, and converting it
 * to and from its stored JSON. A sign-in creates the record, and each route snapshot then
 * refreshes its links, times and device state through apply. The receipt time and the highest
 * clock reading work as a pair, so noteWallClock between snapshots keeps the age check honest when
 * the clock is turned back. Reading is strict: one wrong field discards the whole item.
 */
#include "kit/account/session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kit/api/answers/auth_result.h"
#include "kit/text/exact_integer.h"

namespace tovani::kit {

namespace {

// A saved route older than this is not used without the backend.
constexpr std::chrono::duration<double> kLastGoodLifetime = std::chrono::hours(24);

namespace strict {

// Tests the type before converting, because QJsonValue::toString gives empty text for a number or
// a missing key, which would pass for a real value.
std::optional<QString> text(const QJsonObject& object, const QString& key) {
    const auto value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// A missing or null key is absent; any other type makes the item unreadable.
bool optionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
    const auto value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    out = value.toString();
    return true;
}

// One element that is not a string rejects the entire list instead of being skipped, so a damaged
// item cannot load with fewer links than were saved.
std::optional<QStringList> texts(const QJsonObject& object, const QString& key) {
    const auto value = object.value(key);
    if (!value.isArray()) {
        return std::nullopt;
    }
    QStringList result;
    for (const auto& element : value.toArray()) {
        if (!element.isString()) {
            return std::nullopt;
        }
        result.append(element.toString());
    }
    return result;
}

std::optional<double> number(const QJsonObject& object, const QString& key) {
    const auto value = object.value(key);
    return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
}

std::optional<qint64> integer(const QJsonObject& object, const QString& key) {
    return exactInteger(object.value(key));
}

std::optional<bool> boolean(const QJsonObject& object, const QString& key) {
    const auto value = object.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

} // namespace strict

} // namespace

// Compares links as exact text, so two spellings of one address both stay. The order matters,
// since callers put the primary link first.
QStringList distinctLinks(const QStringList& links) {
    QStringList result;
    for (const auto& link : links) {
        if (!link.isEmpty() && !result.contains(link)) {
            result.append(link);
        }
    }
    return result;
}

// The link is taken over as given, even when empty; that is why lastGoodUsable tests for an empty
// link as well as an absent one. Both times keep their 0 default.
Session::Session(const AuthResult& auth, const QString& authMethod)
    : token(auth.token), accountId(auth.accountId), authMethod(authMethod), email(auth.email),
      configLink(auth.config), configCandidates{auth.config}, deviceBlocked(auth.deviceLimited),
      deviceLimit(auth.deviceLimit) {}

Session::Session(const QString& token, const QString& accountId, const QString& authMethod)
    : token(token), accountId(accountId), authMethod(authMethod) {}

bool Session::lastGoodUsable(const platform::Clock& clock) const {
    if (!configLink || configLink->isEmpty()) {
        return false;
    }
    // Written as a negated comparison so that a time that is not a number is refused along with 0
    // and negative values.
    if (!(lastGoodReceivedAt > 0)) {
        return false;
    }
    const double now = clock.secondsSince1970();
    // Age is measured from the later of the two times. With links received at 1000 and 90000
    // already seen, setting the clock back to 2000 still gives an age of 89000 seconds, above the
    // 86400 allowed.
    const double reference = std::max(now, lastGoodMaxWallClockSeen);
    const double age = reference - lastGoodReceivedAt;
    // A negative age means the receipt time lies ahead of both clock readings, so the route is
    // refused. The upper bound is exclusive: at exactly 24 hours it is too old.
    return age >= 0 && age < kLastGoodLifetime.count();
}

void Session::noteWallClock(const platform::Clock& clock) {
    const double now = clock.secondsSince1970();
    // A clock that was set back leaves the stored value alone; lowering it would make an old route
    // look fresh again.
    if (now >= lastGoodMaxWallClockSeen) {
        lastGoodMaxWallClockSeen = now;
    }
}

QStringList Session::failoverCandidates(const QString& after) const {
    QStringList links;
    if (configLink) {
        links.append(*configLink);
    }
    links.append(configCandidates);
    const QStringList distinct = distinctLinks(links);
    // One link alone leaves nothing to switch to, and the result is empty even if that link is not
    // `after`.
    if (distinct.size() < 2) {
        return {};
    }
    const auto position = distinct.indexOf(after);
    if (position < 0) {
        return distinct;
    }
    // Links behind `after` come first, then those ahead of it. For A, B, C with `after` B this
    // gives C, A, so repeated failures walk round the list instead of returning to the start.
    return distinct.mid(position + 1) + distinct.first(position);
}

// The primary link is the given one, else the snapshot's, else the one already held. It then heads
// the candidate list, followed by the snapshot's links without duplicates.
void Session::apply(const SubSnapshot& snapshot, const std::optional<QString>& link,
                    const platform::Clock& clock) {
    const double now = clock.secondsSince1970();
    if (link) {
        configLink = link;
    } else if (snapshot.config) {
        configLink = snapshot.config;
    }
    QStringList links;
    if (configLink) {
        links.append(*configLink);
    }
    links.append(snapshot.configs);
    configCandidates = distinctLinks(links);
    lastGoodReceivedAt = now;
    // Set rather than raised: a high reading from before this snapshot would otherwise make the
    // new links look old at once.
    lastGoodMaxWallClockSeen = now;
    deviceBlocked = false;
    // A snapshot without a limit leaves the known one in place, whereas the blocked mark above is
    // cleared by every snapshot.
    if (snapshot.limit) {
        deviceLimit = *snapshot.limit;
    }
}

std::optional<QByteArray> Session::toJson() const {
    if (!std::isfinite(lastGoodReceivedAt) || !std::isfinite(lastGoodMaxWallClockSeen)) {
        return std::nullopt;
    }
    QJsonObject object{
        {QStringLiteral("token"), token},
        {QStringLiteral("accountId"), accountId},
        {QStringLiteral("authMethod"), authMethod},
        {QStringLiteral("configCandidates"), QJsonArray::fromStringList(configCandidates)},
        {QStringLiteral("lastGoodReceivedAt"), lastGoodReceivedAt},
        {QStringLiteral("lastGoodMaxWallClockSeen"), lastGoodMaxWallClockSeen},
        {QStringLiteral("deviceBlocked"), deviceBlocked},
        {QStringLiteral("deviceLimit"), deviceLimit},
    };
    // Absent optional texts are left out instead of written as null; fromJson reads both forms as
    // absent.
    if (email) {
        object.insert(QStringLiteral("email"), *email);
    }
    if (configLink) {
        object.insert(QStringLiteral("configLink"), *configLink);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Session> Session::fromJson(const QByteArray& data) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const auto token = strict::text(object, QStringLiteral("token"));
    const auto accountId = strict::text(object, QStringLiteral("accountId"));
    const auto authMethod = strict::text(object, QStringLiteral("authMethod"));
    const auto candidates = strict::texts(object, QStringLiteral("configCandidates"));
    const auto receivedAt = strict::number(object, QStringLiteral("lastGoodReceivedAt"));
    const auto maxSeen = strict::number(object, QStringLiteral("lastGoodMaxWallClockSeen"));
    const auto blocked = strict::boolean(object, QStringLiteral("deviceBlocked"));
    const auto limit = strict::integer(object, QStringLiteral("deviceLimit"));
    // All required fields are checked before a session is built, so a partly filled one is never
    // returned.
    if (!token || !accountId || !authMethod || !candidates || !receivedAt || !maxSeen || !blocked ||
        !limit) {
        return std::nullopt;
    }
    Session session(*token, *accountId, *authMethod);
    if (!strict::optionalText(object, QStringLiteral("email"), session.email) ||
        !strict::optionalText(object, QStringLiteral("configLink"), session.configLink)) {
        return std::nullopt;
    }
    // Taken over without removing duplicates or empty links. SessionStore::save compares the
    // loaded session with the original, so any tidying here could make a good save report failure.
    session.configCandidates = *candidates;
    session.lastGoodReceivedAt = *receivedAt;
    session.lastGoodMaxWallClockSeen = *maxSeen;
    session.deviceBlocked = *blocked;
    session.deviceLimit = *limit;
    return session;
}

} // namespace tovani::kit
