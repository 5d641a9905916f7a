/*
 * Plays the account service in memory: it signs people in by e-mail code or test ID token, keeps
 * their devices and bearer tokens, and hands out route links. Both ways of signing in meet in
 * completeSignIn(), which goes on to signedIn() or first makes the client poll. signedIn() issues
 * the token that owner() later looks up for the calls that need one. accounts_, accountByEmail_
 * and tokens_ must agree with each other and are saved by persist() after a change; pending codes
 * and provisionings are not saved. The constructor loads nothing, so saved state needs a call to
 * restore().
 */
#include "dev/local_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <csignal>

#include "dev/dev_backend.h"
#include "dev/route_links.h"

namespace tovani::dev {

namespace {

// Counted per e-mail address in its pending entry. A correct code erases the entry and with it the
// count; asking for a new code resets only the wrong attempts.
constexpr int kMaxCodeRequests = 5;
constexpr int kMaxWrongCodes = 5;
// In seconds, since it is added to the clock's seconds since 1970.
constexpr double kProvisioningLifetime = 120;
constexpr int kDiagnosticIdLength = 32;
constexpr int kProbeDeadlineMs = 5000;
constexpr int kProbeRetries = 1;
constexpr int kProbeRetryGapMs = 500;
constexpr int kLocationsTtl = 300;
constexpr int kNoRouteRetryAfter = 30;
constexpr int kCodeRetryAfter = 60;

const QString kGoogleEmail = QStringLiteral("google.user@example.com");
const QString kAppleEmail = QStringLiteral("apple.user@example.com");

// Random text of `length` characters from the alphabet of ids and tokens.
QString randomId(int length) {
    // 64 characters, so each one drawn carries 6 random bits: a 43-character token has 258. The
    // system generator is used because these strings serve as credentials.
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
    QString id;
    id.reserve(length);
    for (int i = 0; i < length; ++i) {
        id.append(alphabet.at(QRandomGenerator::system()->bounded(alphabet.size())));
    }
    return id;
}

QString randomCode() {
    // Draws from 0 to 999999 and pads with zeros to six digits, so 42 becomes "000042". It has to
    // stay text, because a number would lose the zeros.
    return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1'000'000), 6, 10,
                                    QLatin1Char('0'));
}

std::optional<QJsonObject> jsonBody(const RecordedRequest& request) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // An empty body fails to parse and a top-level array is no object, so both give nothing, just
    // as broken JSON does.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// The text fields `keys` of the body, all required.
std::optional<QHash<QString, QString>> texts(const RecordedRequest& request,
                                             const QStringList& keys) {
    const auto body = jsonBody(request);
    if (!body) {
        return std::nullopt;
    }
    QHash<QString, QString> values;
    for (const QString& key : keys) {
        const QJsonValue value = body->value(key);
        // One missing or non-text field fails the whole call, so callers can read each key they
        // listed without testing again. An empty string does pass, and a caller that minds has to
        // check for it.
        if (!value.isString()) {
            return std::nullopt;
        }
        values.insert(key, value.toString());
    }
    return values;
}

bool flag(const RecordedRequest& request, const QString& key) {
    // A missing field, or one that is not a JSON boolean, counts as false: consent has to be given
    // explicitly.
    return jsonBody(request).value_or(QJsonObject()).value(key).toBool();
}

bool isEmailAddress(const QString& text) {
    static const QRegularExpression form(QStringLiteral("\\A[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z"));
    return form.match(text).hasMatch();
}

Answer error(int status, const char* code) {
    return Answer::json(status, {{"error", code}});
}

// Written by state() and demanded by restore(), so it has to change with the layout of the file. A
// file without a version reads as 0 and is refused.
constexpr int kStateVersion = 1;

QString countryName(const QString& code) {
    static const QHash<QString, QString> names{
        {QStringLiteral("DE"), QStringLiteral("Germany")},
        {QStringLiteral("NL"), QStringLiteral("Netherlands")},
        {QStringLiteral("US"), QStringLiteral("United States")},
        {QStringLiteral("JP"), QStringLiteral("Japan")},
        {QStringLiteral("SG"), QStringLiteral("Singapore")},
    };
    // A code missing from the table is returned as its own name.
    return names.value(code, code);
}

bool processRuns(qint64 pid) {
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does but
    // belongs to another user. The pid must be positive, because kill() takes 0 and negative
    // numbers as process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The exit site a running simulated tunnel uses, from the file it keeps: the
// site its server's name starts with ("de1.edge..." is DE), else the default
// one. Nothing when no simulated tunnel runs.
std::optional<ExitSite> simulatedExit(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Broken JSON yields an empty object, whose pid reads as 0 and so counts as not running. A
    // file left behind by a process that has ended is ignored by the same test.
    const QJsonObject tunnel = QJsonDocument::fromJson(file.readAll()).object();
    if (!processRuns(tunnel.value(u"pid").toInteger())) {
        return std::nullopt;
    }
    static const QRegularExpression leadingLetters(QStringLiteral("\\A[a-z]+"));
    // Lower case first, so the pattern matches either spelling; the match stops at the first
    // character that is no letter: "NL2.edge" becomes "nl", then "NL". The fallback needs
    // exitSites() to hold at least one site.
    const QString code =
        leadingLetters.match(tunnel.value(u"server").toString().toLower()).captured().toUpper();
    return exitSite(code).value_or(exitSites().front());
}

} // namespace

LocalService::LocalService(DevBackend& backend, platform::Clock& clock, Options options)
    : backend_(&backend), clock_(clock), options_(std::move(options)) {
    add("POST", QStringLiteral("/api/auth/email/start"), &LocalService::emailStart);
    add("POST", QStringLiteral("/api/auth/email/verify"), &LocalService::emailVerify);
    add("POST", QStringLiteral("/api/auth/google"), &LocalService::googleSignIn);
    add("POST", QStringLiteral("/api/auth/apple"), &LocalService::appleSignIn);
    add("POST", QStringLiteral("/api/auth/provision/poll"), &LocalService::provisionPoll);
    add("GET", QStringLiteral("/api/sub"), &LocalService::subscription);
    add("POST", QStringLiteral("/api/route/outcome"), &LocalService::routeOutcome);
    add("GET", QStringLiteral("/api/devices"), &LocalService::devices);
    add("POST", QStringLiteral("/api/devices/delete"), &LocalService::deleteDevice);
    add("POST", QStringLiteral("/api/auth/logout"), &LocalService::logout);
    add("POST", QStringLiteral("/api/account/delete"), &LocalService::deleteAccount);
    add("GET", QStringLiteral("/api/geo"), &LocalService::geo);
    add("GET", QStringLiteral("/api/locations"), &LocalService::locations);
}

LocalService::~LocalService() {
    if (backend_) {
        // The handlers capture this object, so each route recorded by add() is taken back before
        // the object goes away.
        for (const auto& [method, path] : routes_) {
            backend_->unroute(method, path);
        }
    }
}

void LocalService::add(const QByteArray& method, const QString& path, Handler handler) {
    routes_.append({method, path});
    // The backend calls a plain function, so the lambda ties the member function to this object.
    // Recording the route beside it is what lets the destructor undo it.
    backend_->route(method, path, [this, handler](const RecordedRequest& request) {
        return (this->*handler)(request);
    });
}

std::optional<QString> LocalService::lastEmailCode(const QString& email) const {
    const auto pending = codes_.constFind(email.trimmed().toLower());
    if (pending == codes_.constEnd()) {
        return std::nullopt;
    }
    return pending->code;
}

void LocalService::print(const QString& line) const {
    if (options_.console) {
        options_.console(line);
    }
}

QJsonObject LocalService::state() const {
    QJsonArray accounts;
    for (const Account& account : accounts_) {
        QJsonArray devices;
        // Devices are written in list order and restore() reads them back in that order. It must
        // be kept, because a device's position decides whether it falls within the device limit.
        for (const Device& device : account.devices) {
            devices.append(QJsonObject{{"id", device.id},
                                       {"name", device.name},
                                       {"created_at", device.createdAt.toSecsSinceEpoch()}});
        }
        accounts.append(QJsonObject{{"id", account.id},
                                    {"email", account.email},
                                    {"email_optin", account.emailOptin},
                                    {"devices", devices}});
    }
    QJsonArray tokens;
    for (auto token = tokens_.constBegin(); token != tokens_.constEnd(); ++token) {
        tokens.append(QJsonObject{{"token", token.key()},
                                  {"account_id", token->accountId},
                                  {"device_id", token->deviceId}});
    }
    return {{"version", kStateVersion}, {"accounts", accounts}, {"tokens", tokens}};
}

void LocalService::persist() const {
    if (options_.stateFile.isEmpty()) {
        return;
    }
    // Written aside and renamed over the old one: a crash leaves one or the other whole.
    QSaveFile file(options_.stateFile);
    // The steps run left to right and stop at the first failure. Permissions are narrowed to the
    // owner before any content is written, since the file holds bearer tokens. A failure is only
    // printed: the change stays in memory and the request is still answered as done.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(QJsonDocument(state()).toJson()) < 0 || !file.commit()) {
        print(QStringLiteral("Cannot write the state file %1: %2")
                  .arg(options_.stateFile, file.errorString()));
    }
}

std::optional<QString> LocalService::restore() {
    // No file yet is a normal first start, not an error. The returned text is the reason for a
    // failure; nothing means success.
    if (options_.stateFile.isEmpty() || !QFile::exists(options_.stateFile)) {
        return std::nullopt;
    }
    QFile file(options_.stateFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return file.errorString();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return QStringLiteral("not a JSON object");
    }
    const QJsonObject root = document.object();
    if (root.value(u"version").toInt() != kStateVersion) {
        return QStringLiteral("not version %1").arg(kStateVersion);
    }
    // Everything is read into local tables first, so a file that turns out bad halfway leaves the
    // service's current state as it was.
    QHash<QString, Account> accounts;
    QHash<QString, QString> byEmail;
    for (const QJsonValue& entry : root.value(u"accounts").toArray()) {
        const QJsonObject object = entry.toObject();
        Account account{object.value(u"id").toString(),
                        object.value(u"email").toString(),
                        object.value(u"email_optin").toBool(),
                        {}};
        // Ids and addresses must both be unique, because accountByEmail_ maps each address to one
        // account and a repeat would hide one of the two.
        if (account.id.isEmpty() || !isEmailAddress(account.email) ||
            accounts.contains(account.id) || byEmail.contains(account.email)) {
            return QStringLiteral("an account without an id or e-mail address, or a repeated one");
        }
        for (const QJsonValue& deviceEntry : object.value(u"devices").toArray()) {
            const QJsonObject device = deviceEntry.toObject();
            if (device.value(u"id").toString().isEmpty()) {
                return QStringLiteral("a device without an id");
            }
            account.devices.append(Device{
                device.value(u"id").toString(), device.value(u"name").toString(),
                QDateTime::fromSecsSinceEpoch(device.value(u"created_at").toInteger(), Qt::UTC)});
        }
        byEmail.insert(account.email, account.id);
        accounts.insert(account.id, account);
    }
    QHash<QString, TokenOwner> tokens;
    for (const QJsonValue& entry : root.value(u"tokens").toArray()) {
        const QJsonObject object = entry.toObject();
        const QString token = object.value(u"token").toString();
        const TokenOwner owner{object.value(u"account_id").toString(),
                               object.value(u"device_id").toString()};
        // Tokens are read after the accounts so that each can be checked against them; one without
        // an account could never be resolved by accountOf().
        if (token.isEmpty() || !accounts.contains(owner.accountId)) {
            return QStringLiteral("a session without a token or of no known account");
        }
        tokens.insert(token, owner);
    }
    // Reached only when the whole file was accepted, so the three tables are replaced together and
    // still match.
    accounts_ = std::move(accounts);
    accountByEmail_ = std::move(byEmail);
    tokens_ = std::move(tokens);
    return std::nullopt;
}

Answer LocalService::emailStart(const RecordedRequest& request) {
    const auto fields = texts(request, {QStringLiteral("email")});
    if (!fields || !isEmailAddress(fields->value(QStringLiteral("email")).trimmed())) {
        return error(400, "invalid_email");
    }
    const QString email = fields->value(QStringLiteral("email")).trimmed().toLower();
    const QString key = QString::fromLatin1(request.header("Idempotency-Key").value_or(""));
    // A retry with the same key and address succeeds without a new code and without counting as a
    // request, even at the limit. The table maps a key to the address it was used for, so the same
    // key with another address is handled as a new request.
    if (!key.isEmpty() && codeByIdempotencyKey_.value(key) == email) {
        return Answer::json(200, {{"ok", true}});
    }
    PendingCode& pending = codes_[email];
    if (pending.requests >= kMaxCodeRequests) {
        return Answer::json(429, {{"error", "rate_limited"}},
                            {{"Retry-After", QByteArray::number(kCodeRetryAfter)}});
    }
    pending.code = options_.fixedEmailCode.isEmpty() ? randomCode() : options_.fixedEmailCode;
    pending.requests += 1;
    // The new code replaces the old one, which stops working, and gets its own full set of
    // attempts.
    pending.wrongAttempts = 0;
    if (!key.isEmpty()) {
        codeByIdempotencyKey_.insert(key, email);
    }
    print(QStringLiteral("Sign-in code for %1: %2").arg(email, pending.code));
    return Answer::json(200, {{"ok", true}});
}

Answer LocalService::emailVerify(const RecordedRequest& request) {
    const auto fields =
        texts(request, {QStringLiteral("email"), QStringLiteral("code"),
                        QStringLiteral("device_id"), QStringLiteral("device_name")});
    if (!fields) {
        return error(400, "invalid_request");
    }
    const QString email = fields->value(QStringLiteral("email")).trimmed().toLower();
    const auto pending = codes_.find(email);
    // An address that never asked for a code gets the same answer as a wrong code.
    if (pending == codes_.end()) {
        return error(401, "invalid_code");
    }
    // Tested before the code is compared: after five wrong attempts even the right code is
    // refused, until emailStart() issues a new one.
    if (pending->wrongAttempts >= kMaxWrongCodes) {
        return error(429, "too_many_attempts");
    }
    if (fields->value(QStringLiteral("code")).trimmed() != pending->code) {
        pending->wrongAttempts += 1;
        return error(401, "invalid_code");
    }
    // Makes the code good for one sign-in and clears the address's request count. The later steps
    // use the local copies, not this entry.
    codes_.erase(pending);
    return completeSignIn(email, fields->value(QStringLiteral("device_id")),
                          fields->value(QStringLiteral("device_name")),
                          flag(request, QStringLiteral("email_marketing")));
}

Answer LocalService::googleSignIn(const RecordedRequest& request) {
    return signInWithIdToken(request);
}

Answer LocalService::appleSignIn(const RecordedRequest& request) {
    const auto fields = texts(request, {QStringLiteral("authorization_code")});
    // The authorization code only has to be present and not empty; the ID token alone decides who
    // signs in.
    if (!fields || fields->value(QStringLiteral("authorization_code")).isEmpty()) {
        return error(400, "invalid_request");
    }
    return signInWithIdToken(request);
}

Answer LocalService::signInWithIdToken(const RecordedRequest& request) {
    const auto fields = texts(request, {QStringLiteral("id_token"), QStringLiteral("device_id"),
                                        QStringLiteral("device_name")});
    if (!fields) {
        return error(400, "invalid_request");
    }
    const QString idToken = fields->value(QStringLiteral("id_token"));
    QString email;
    if (idToken == options_.testIdToken) {
        email = request.path.endsWith(u"apple") ? kAppleEmail : kGoogleEmail;
    } else if (idToken.startsWith(options_.testIdToken + u':')) {
        email = idToken.mid(options_.testIdToken.size() + 1).trimmed().toLower();
    }
    if (!isEmailAddress(email)) {
        return error(401, "invalid_token");
    }
    return completeSignIn(email, fields->value(QStringLiteral("device_id")),
                          fields->value(QStringLiteral("device_name")),
                          flag(request, QStringLiteral("email_marketing")));
}

Answer LocalService::completeSignIn(const QString& email, const QString& deviceId,
                                    const QString& deviceName, bool emailMarketing) {
    // A known address signs in at once, whatever pendingPolls says, and keeps the marketing choice
    // stored with its account.
    if (const auto existing = accountByEmail_.constFind(email);
        existing != accountByEmail_.constEnd()) {
        return signedIn(accounts_[*existing], deviceId, deviceName);
    }
    if (options_.pendingPolls <= 0) {
        Account account{randomId(16), email, emailMarketing, {}};
        accountByEmail_.insert(email, account.id);
        // The assignment yields the entry inside accounts_, so signedIn() adds the device to the
        // stored account and not to the local copy.
        return signedIn(accounts_[account.id] = account, deviceId, deviceName);
    }
    // No account exists yet. The details wait here under a random id, and the last poll creates
    // the account from them.
    const QString id = randomId(24);
    Provisioning provisioning{
        randomId(32),         email,          deviceId,
        deviceName,           emailMarketing, clock_.secondsSince1970() + kProvisioningLifetime,
        options_.pendingPolls};
    provisionings_.insert(id, provisioning);
    return Answer::json(202, {{"provision_id", id},
                              {"provision_secret", provisioning.secret},
                              {"device_id", deviceId},
                              {"expires_at", provisioning.expiresAt}});
}

Answer LocalService::provisionPoll(const RecordedRequest& request) {
    const auto fields =
        texts(request, {QStringLiteral("provision_id"), QStringLiteral("provision_secret"),
                        QStringLiteral("device_id")});
    if (!fields) {
        return error(400, "invalid_request");
    }
    const auto found = provisionings_.find(fields->value(QStringLiteral("provision_id")));
    if (found == provisionings_.end()) {
        return error(404, "not_found");
    }
    // Checked before the expiry and the countdown, so a caller with the wrong secret or device can
    // neither use up polls nor remove the entry.
    if (found->secret != fields->value(QStringLiteral("provision_secret")) ||
        found->deviceId != fields->value(QStringLiteral("device_id"))) {
        return error(401, "invalid_capability");
    }
    // The last second still counts: started at 1000, the entry expires at 1120, is accepted at
    // 1120 and removed by a poll after that.
    if (clock_.secondsSince1970() > found->expiresAt) {
        provisionings_.erase(found);
        return error(404, "expired");
    }
    // With pendingPolls at 2, the first two polls get 202 and the third signs in.
    if (found->pollsLeft > 0) {
        found->pollsLeft -= 1;
        return Answer::json(202, {{"provision_id", found.key()},
                                  {"provision_secret", found->secret},
                                  {"device_id", found->deviceId},
                                  {"expires_at", found->expiresAt}});
    }
    // Copied because erasing the entry invalidates the iterator, and erased so that a provisioning
    // yields one sign-in at most.
    const Provisioning done = *found;
    provisionings_.erase(found);
    // Looked up again, because another sign-in with the same address may have created the account
    // during the polling; a second one would take over its address.
    QString accountId = accountByEmail_.value(done.email);
    if (accountId.isEmpty()) {
        accountId = randomId(16);
        accounts_.insert(accountId, Account{accountId, done.email, done.emailMarketing, {}});
        accountByEmail_.insert(done.email, accountId);
    }
    return signedIn(accounts_[accountId], done.deviceId, done.deviceName);
}

Answer LocalService::signedIn(Account& account, const QString& deviceId,
                              const QString& deviceName) {
    auto device = std::find_if(account.devices.begin(), account.devices.end(),
                               [&](const Device& d) { return d.id == deviceId; });
    if (device == account.devices.end()) {
        // New devices go to the end, so the earliest ones stay within the limit. A known device
        // keeps its place and creation date and only takes the new name.
        account.devices.append(Device{deviceId, deviceName, clock_.date()});
    } else {
        device->name = deviceName;
    }
    // Each sign-in adds a token; earlier ones of the same device stay valid until the device is
    // removed or signed out.
    const QString token = randomId(43);
    tokens_.insert(token, TokenOwner{account.id, deviceId});
    persist();
    return Answer::json(200,
                        {{"token", token},
                         {"config", routeLinks(account.id, exitSites().front(), false).front()},
                         {"account_id", account.id},
                         {"email", account.email},
                         {"email_optin", account.emailOptin},
                         {"device_limited", isBlocked(account, deviceId)},
                         {"device_limit", options_.deviceLimit}});
}

std::optional<LocalService::TokenOwner> LocalService::owner(const RecordedRequest& request) const {
    const QByteArray authorization = request.header("Authorization").value_or("");
    if (!authorization.startsWith("Bearer ")) {
        return std::nullopt;
    }
    // The prefix "Bearer " is 7 characters long, and what follows must equal a token exactly.
    const auto found = tokens_.constFind(QString::fromUtf8(authorization.mid(7)));
    if (found == tokens_.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

LocalService::Account* LocalService::accountOf(const TokenOwner& owner) {
    const auto found = accounts_.find(owner.accountId);
    // Points into accounts_, so it must not be used after an account has been inserted or removed.
    return found == accounts_.end() ? nullptr : &*found;
}

bool LocalService::isBlocked(const Account& account, const QString& deviceId) const {
    for (qsizetype i = 0; i < account.devices.size(); ++i) {
        if (account.devices[i].id == deviceId) {
            // Position decides: with a limit of 2, the devices at 0 and 1 may connect and the one
            // at 2 may not, until an earlier one is deleted and it moves up. A device not in the
            // list is blocked.
            return i >= options_.deviceLimit;
        }
    }
    return true;
}

void LocalService::revokeTokens(const QString& accountId, const std::optional<QString>& deviceId) {
    // Without a device id, the tokens of all the account's devices go.
    tokens_.removeIf([&](const auto& entry) {
        return entry.value().accountId == accountId &&
               (!deviceId || entry.value().deviceId == *deviceId);
    });
}

Answer LocalService::subscription(const RecordedRequest& request) {
    const auto who = owner(request);
    Account* account = who ? accountOf(*who) : nullptr;
    if (!account) {
        return error(401, "unauthorized");
    }
    if (isBlocked(*account, who->deviceId)) {
        return Answer::json(409, {{"error", "device_limit"}, {"limit", options_.deviceLimit}});
    }
    const QString requested = request.queryItem(u"country").value_or(QString());
    const ExitSite fallbackSite = exitSites().front();
    const auto wanted = exitSite(requested);
    // An unknown country, or one that cannot serve now, is replaced by the first site, so the
    // client still gets a route; "location" below tells it about the change.
    const ExitSite served = wanted && wanted->canServe() ? *wanted : fallbackSite;

    const QString avoid = request.queryItem(u"avoid").value_or(QString());
    const auto avoidTransport = request.queryItem(u"avoid_transport");
    QStringList links;
    for (const QString& link :
         routeLinks(account->id, served, request.queryItem(u"xhttp") == QStringLiteral("1"))) {
        // The "@" and ":" around the host demand a full match: avoiding "a.example" keeps a link
        // to "ba.example". The "&" after the transport does the same, and relies on another
        // parameter following it in the link.
        const bool avoided = !avoid.isEmpty() && link.contains(u'@' + avoid + u':');
        const bool transportAvoided =
            avoidTransport && !avoidTransport->isEmpty() &&
            link.contains(QStringLiteral("type=") + *avoidTransport + u'&');
        if (!avoided && !transportAvoided) {
            links.append(link);
        }
    }
    // Everything was avoided. The client is told to try again later, and front() below is never
    // called on an empty list.
    if (links.isEmpty()) {
        return Answer::json(503, {{"error", "no_route"}},
                            {{"Retry-After", QByteArray::number(kNoRouteRetryAfter)}});
    }

    QJsonObject body{
        {"config", links.front()},
        {"configs", QJsonArray::fromStringList(links)},
        {"limit", options_.deviceLimit},
        {"route_policy", QJsonObject{{"version", 1},
                                     {"diagnostic_context_id", randomId(kDiagnosticIdLength)},
                                     {"probe", QJsonObject{{"deadline_ms", kProbeDeadlineMs},
                                                           {"retries", kProbeRetries},
                                                           {"retry_gap_ms", kProbeRetryGapMs}}}}},
    };
    if (!requested.isEmpty()) {
        QJsonObject location{{"requested", requested},
                             {"served", served.code},
                             {"fallback", served.code != requested}};
        if (served.code != requested) {
            // Says why another site was served: an unknown code gives "unavailable" and a full
            // site "busy", while other states are passed on under their own name.
            location.insert("reason", !wanted                     ? "unavailable"
                                      : wanted->status == u"full" ? "busy"
                                                                  : wanted->status);
        }
        body.insert("location", location);
    }
    return Answer::json(200, body);
}

Answer LocalService::routeOutcome(const RecordedRequest& request) {
    const auto who = owner(request);
    if (!who) {
        return error(401, "unauthorized");
    }
    const auto body = jsonBody(request);
    // Types are checked first, because the conversions below would quietly turn a missing field
    // into an empty text, 0 or false and record a made-up outcome.
    if (!body || !body->value(u"diagnostic_context_id").isString() ||
        !body->value(u"candidate_ordinal").isDouble() || !body->value(u"success").isBool()) {
        return error(400, "invalid_request");
    }
    routeOutcomes_.append(RouteOutcome{
        who->accountId, body->value(u"diagnostic_context_id").toString(),
        body->value(u"candidate_ordinal").toInteger(), body->value(u"success").toBool()});
    return Answer::json(200, {{"ok", true}});
}

Answer LocalService::devices(const RecordedRequest& request) {
    const auto who = owner(request);
    Account* account = who ? accountOf(*who) : nullptr;
    if (!account) {
        return error(401, "unauthorized");
    }
    QJsonArray list;
    for (qsizetype i = 0; i < account->devices.size(); ++i) {
        const Device& device = account->devices[i];
        list.append(QJsonObject{{"device_id", device.id},
                                {"name", device.name},
                                {"created_at", device.createdAt.toSecsSinceEpoch()},
                                {"current", device.id == who->deviceId},
                                {"active", i < options_.deviceLimit}});
    }
    return Answer::json(200, {{"limit", options_.deviceLimit}, {"devices", list}});
}

Answer LocalService::deleteDevice(const RecordedRequest& request) {
    const auto who = owner(request);
    Account* account = who ? accountOf(*who) : nullptr;
    if (!account) {
        return error(401, "unauthorized");
    }
    const auto fields = texts(request, {QStringLiteral("device_id")});
    if (!fields) {
        return error(400, "invalid_request");
    }
    const QString deviceId = fields->value(QStringLiteral("device_id"));
    const auto removed =
        account->devices.removeIf([&](const Device& d) { return d.id == deviceId; });
    if (removed == 0) {
        return Answer::json(404, {{"ok", false}});
    }
    // The deleted device has to sign in again to get back in. When the caller deletes its own
    // device, the token it has just used ends too.
    revokeTokens(account->id, deviceId);
    persist();
    return Answer::json(200, {{"ok", true}});
}

Answer LocalService::logout(const RecordedRequest& request) {
    // The token comes from the body, not from the Authorization header. The answer is the same for
    // an unknown or missing token, so a repeated logout also succeeds.
    const auto fields = texts(request, {QStringLiteral("token")});
    if (fields) {
        const auto found = tokens_.constFind(fields->value(QStringLiteral("token")));
        if (found != tokens_.constEnd()) {
            // Copied, because revokeTokens() removes the very entry the iterator points to.
            const TokenOwner signedOut = *found;
            if (Account* account = accountOf(signedOut)) {
                // Signing out gives up the device's place in the list, so a blocked device can
                // move within the limit.
                account->devices.removeIf(
                    [&](const Device& d) { return d.id == signedOut.deviceId; });
            }
            revokeTokens(signedOut.accountId, signedOut.deviceId);
            persist();
        }
    }
    return Answer::json(200, {{"ok", true}});
}

Answer LocalService::deleteAccount(const RecordedRequest& request) {
    const auto who = owner(request);
    const auto fields = texts(request, {QStringLiteral("token")});
    Account* account = who ? accountOf(*who) : nullptr;
    // The header and the body must both carry a token of this account, though not necessarily the
    // same one. An unknown body token yields an owner with an empty account id, which matches no
    // real account.
    if (!account || !fields ||
        tokens_.value(fields->value(QStringLiteral("token"))).accountId != account->id) {
        return error(401, "unauthorized");
    }
    // Copied before the removal, after which the account pointer is invalid; the address is read
    // from it first for the same reason.
    const QString accountId = account->id;
    accountByEmail_.remove(account->email);
    accounts_.remove(accountId);
    revokeTokens(accountId, std::nullopt);
    persist();
    return Answer::json(200, {{"ok", true}});
}

Answer LocalService::geo(const RecordedRequest&) {
    // Needs no token. While a simulated tunnel runs, the answer moves to its exit site, so a
    // client can see its apparent place change.
    if (const auto exit = simulatedExit(options_.simulatedExitFile)) {
        const auto index = exitSites().indexOf(*exit);
        return Answer::json(200, {{"success", true},
                                  {"ip", QStringLiteral("198.51.100.%1").arg(10 + index)},
                                  {"city", exit->city},
                                  {"country", countryName(exit->code)},
                                  {"country_code", exit->code}});
    }
    return Answer::json(200, {{"success", true},
                              {"ip", "203.0.113.10"},
                              {"city", "Berlin"},
                              {"country", "Germany"},
                              {"country_code", "DE"}});
}

Answer LocalService::locations(const RecordedRequest& request) {
    if (!owner(request)) {
        return error(401, "unauthorized");
    }
    QJsonArray countries;
    // Sites that cannot serve are listed too, with their status, so a client can show them as
    // such.
    for (const ExitSite& site : exitSites()) {
        countries.append(QJsonObject{{"code", site.code},
                                     {"city", site.city},
                                     {"status", site.status},
                                     {"recommended", site.recommended}});
    }
    return Answer::json(200, {{"enabled", true}, {"ttl", kLocationsTtl}, {"countries", countries}});
}

} // namespace tovani::dev
