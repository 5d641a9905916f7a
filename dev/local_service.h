#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "dev/answer.h"
#include "dev/recorded_request.h"
#include "platform/runtime/clock.h"

namespace tovani::dev {

class DevBackend;

// A working local implementation of the backend API over in-memory accounts:
// e-mail code and test-token sign-in with a provisioning phase, devices with a
// limit, sign-out, account deletion, geolocation, exit locations, and route
// snapshots that hand out VLESS links with a route policy. Accounts, their
// devices and sessions can be kept in a state file across runs.
class LocalService {
public:
    struct Options {
        // The code every e-mail sign-in expects; empty for a fresh random code
        // per request, shown through `console`.
        QString fixedEmailCode;
        // Google and Apple sign-ins accept this ID token (the account's e-mail
        // is "google.user@example.com"), or "<token>:<e-mail>" for another account.
        QString testIdToken = QStringLiteral("tovani-dev-id-token");
        // How many polls a new account answers 202 before it is ready.
        int pendingPolls = 2;
        qint64 deviceLimit = 3;
        // Where the console lines go (the e-mail codes); nowhere when empty.
        std::function<void(const QString&)> console;
        // Keeps accounts, devices and sessions across runs: read by restore(),
        // replaced whole after every change to them. Empty: memory only.
        QString stateFile;
        // While this file names a running simulated tunnel, geolocation answers
        // the exit it uses instead of the home address. Empty: always home.
        QString simulatedExitFile;
    };

    // One route outcome as reported.
    struct RouteOutcome {
        QString accountId;
        QString diagnosticContextId;
        qint64 candidateOrdinal = 0;
        bool success = false;
    };

    LocalService(DevBackend& backend, platform::Clock& clock, Options options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Reads the state file, when one is set and exists; why it cannot be used,
    // or nothing. Call before serving.
    std::optional<QString> restore();

    QList<RouteOutcome> routeOutcomes() const { return routeOutcomes_; }
    // The code last sent to `email`, if any.
    std::optional<QString> lastEmailCode(const QString& email) const;

private:
    struct Device {
        QString id;
        QString name;
        QDateTime createdAt;
    };
    struct Account {
        QString id;
        QString email;
        bool emailOptin = false;
        QList<Device> devices;
    };
    struct TokenOwner {
        QString accountId;
        QString deviceId;
    };
    struct PendingCode {
        QString code;
        int requests = 0;
        int wrongAttempts = 0;
    };
    struct Provisioning {
        QString secret;
        QString email;
        QString deviceId;
        QString deviceName;
        bool emailMarketing = false;
        double expiresAt = 0;
        int pollsLeft = 0;
    };

    using Handler = Answer (LocalService::*)(const RecordedRequest&);
    void add(const QByteArray& method, const QString& path, Handler handler);

    Answer emailStart(const RecordedRequest& request);
    Answer emailVerify(const RecordedRequest& request);
    Answer googleSignIn(const RecordedRequest& request);
    Answer appleSignIn(const RecordedRequest& request);
    Answer provisionPoll(const RecordedRequest& request);
    Answer subscription(const RecordedRequest& request);
    Answer routeOutcome(const RecordedRequest& request);
    Answer devices(const RecordedRequest& request);
    Answer deleteDevice(const RecordedRequest& request);
    Answer logout(const RecordedRequest& request);
    Answer deleteAccount(const RecordedRequest& request);
    Answer geo(const RecordedRequest& request);
    Answer locations(const RecordedRequest& request);

    Answer signInWithIdToken(const RecordedRequest& request);
    // Signs `deviceId` in to the account of `email`, or starts provisioning it.
    Answer completeSignIn(const QString& email, const QString& deviceId, const QString& deviceName,
                          bool emailMarketing);
    Answer signedIn(Account& account, const QString& deviceId, const QString& deviceName);
    std::optional<TokenOwner> owner(const RecordedRequest& request) const;
    Account* accountOf(const TokenOwner& owner);
    // The device's place among the account's devices; beyond the limit it is blocked.
    bool isBlocked(const Account& account, const QString& deviceId) const;
    void revokeTokens(const QString& accountId, const std::optional<QString>& deviceId);
    void print(const QString& line) const;
    // Writes the state file, when one is set.
    void persist() const;
    QJsonObject state() const;

    QPointer<DevBackend> backend_;
    platform::Clock& clock_;
    Options options_;
    QList<std::pair<QByteArray, QString>> routes_;
    QHash<QString, Account> accounts_;
    QHash<QString, QString> accountByEmail_;
    QHash<QString, TokenOwner> tokens_;
    QHash<QString, PendingCode> codes_;
    QHash<QString, QString> codeByIdempotencyKey_;
    QHash<QString, Provisioning> provisionings_;
    QList<RouteOutcome> routeOutcomes_;
};

} // namespace tovani::dev
