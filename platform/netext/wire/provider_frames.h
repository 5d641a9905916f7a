#pragma once

#include <QString>

// Names of the frames exchanged with the tunnel provider program, and of their keys.
namespace tovani::platform::provider_frames {

inline const QString type = QStringLiteral("type");

// provider -> app, on connection and on every change: "status" (raw status),
// "connectedDate" (milliseconds since 1970, while up), "reason" (why it went down),
// "requested" (true once down because a client asked it to stop), "leftBehind" (once down,
// when its end left part of the tunnel's network set-up in place or could not tell: an object
// with "what", what stays or why it cannot be told, and "remedy", "reconnect" when this user's
// next connect or clean-up removes it, "administrator" when only root's clean-up can),
// "refusedBy" (once down, when the start was refused because another tunnel holds this
// computer's network set-up: an object with "user", the uid the kernel names for it, absent when
// it names none, and "live", true while that tunnel runs or is being set up, false when it is an
// ended tunnel's set-up that its user's next connect or the administrator's clean-up removes).
inline const QString state = QStringLiteral("state");
// app -> provider: "options" (the start options object).
inline const QString start = QStringLiteral("start");
// app -> provider: take the tunnel down.
inline const QString stop = QStringLiteral("stop");
// app -> provider: "id" (number), "data" (the message, base64).
inline const QString message = QStringLiteral("message");
// provider -> app: "id" of the message, "data" (base64) unless it answered without data.
inline const QString reply = QStringLiteral("reply");

inline const QString status = QStringLiteral("status");
inline const QString connectedDate = QStringLiteral("connectedDate");
inline const QString reason = QStringLiteral("reason");
inline const QString requested = QStringLiteral("requested");
inline const QString leftBehind = QStringLiteral("leftBehind");
inline const QString what = QStringLiteral("what");
inline const QString remedy = QStringLiteral("remedy");
inline const QString remedyReconnect = QStringLiteral("reconnect");
inline const QString remedyAdministrator = QStringLiteral("administrator");
inline const QString refusedBy = QStringLiteral("refusedBy");
inline const QString user = QStringLiteral("user");
inline const QString live = QStringLiteral("live");
inline const QString options = QStringLiteral("options");
inline const QString id = QStringLiteral("id");
inline const QString data = QStringLiteral("data");

} // namespace tovani::platform::provider_frames
