#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "kit/api/answers/sub_snapshot.h"
#include "platform/runtime/clock.h"

namespace tovani::kit {

struct AuthResult;

// The non-empty links of `links` in order of first occurrence.
QStringList distinctLinks(const QStringList& links);

// The signed-in account on this machine: its token, identity, sign-in method,
// connection links with the time they were last received, and what the backend
// said about this device. Stored as a strict JSON keychain item.
struct Session {
    QString token;
    QString accountId;
    // "email", "google", ... as given when the session was made.
    QString authMethod;
    std::optional<QString> email;
    // The current primary connection link.
    std::optional<QString> configLink;
    // Normally the primary link first, then the others in the backend's order.
    QStringList configCandidates;
    // Seconds since 1970 at which the links were last taken from a route
    // snapshot; 0 means never.
    double lastGoodReceivedAt = 0;
    // The highest wall-clock time seen since then; 0 means never.
    double lastGoodMaxWallClockSeen = 0;
    // This device is beyond the account's device limit.
    bool deviceBlocked = false;
    qint64 deviceLimit = 1;

    Session() = default;
    // The session of a completed sign-in; no saved route is usable before the
    // first route snapshot is applied.
    Session(const AuthResult& auth, const QString& authMethod);
    // A session with everything but the three texts at its starting value.
    Session(const QString& token, const QString& accountId, const QString& authMethod);

    // Times compare by value, so a time that is not a number equals nothing.
    bool operator==(const Session&) const = default;

    // Whether the stored primary link may be used without asking the backend:
    // received less than 24 hours before the later of now and the highest
    // time seen, so turning the clock back does not make a route young again.
    bool lastGoodUsable(const platform::Clock& clock) const;

    // Raises the highest wall-clock time seen to now.
    void noteWallClock(const platform::Clock& clock);

    // The links to fall back to while `after` is in use: the distinct links,
    // rotated to start after `after` and leaving it out (all of them when it is
    // not among them); empty when there are fewer than two.
    QStringList failoverCandidates(const QString& after) const;

    // Takes the links and device limit of a route snapshot, keeping `link` as
    // the primary link when given.
    void apply(const SubSnapshot& snapshot, const std::optional<QString>& link,
               const platform::Clock& clock);

    // The JSON item; nothing when a time is not a finite number (JSON cannot
    // carry it).
    std::optional<QByteArray> toJson() const;
    // Strict: every required key present with its own JSON type; nothing otherwise.
    static std::optional<Session> fromJson(const QByteArray& data);
};

} // namespace tovani::kit
