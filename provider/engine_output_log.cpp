/*
 * Writes the tunnel engine's output to the log line by line, with values from its configuration
 * replaced. begin gathers those values and resets the state, so it has to run before a run's first
 * output. append cuts the incoming bytes into lines and finish hands on what is left; both go
 * through write, which remembers the last line and limits how many are logged.
 */
#include "provider/engine_output_log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

#include "provider/provider_log.h"

namespace tovani::provider {

namespace {

const QString kRedacted = QStringLiteral("[redacted]");
// Shorter values ("none", "tcp") say nothing secret and would blot out the text.
constexpr qsizetype kShortestSecret = 4;

// Keys whose values identify the account or the server.
bool isSecretKey(const QString& key) {
    static const QStringList keys{
        QStringLiteral("id"),         QStringLiteral("address"), QStringLiteral("password"),
        QStringLiteral("publicKey"),  QStringLiteral("shortId"), QStringLiteral("serverName"),
        QStringLiteral("spiderX"),    QStringLiteral("host"),    QStringLiteral("path"),
        QStringLiteral("privateKey"), QStringLiteral("seed"),
    };
    return keys.contains(key);
}

// The key goes along into an array, so in "shortId": ["abcd"] the element is judged as a shortId.
// Inside an object each member's own key takes over. Numbers and booleans are passed over.
void collectSecrets(const QJsonValue& value, const QString& key, QStringList& secrets) {
    if (value.isString()) {
        if (isSecretKey(key) && value.toString().size() >= kShortestSecret) {
            secrets.append(value.toString());
        }
    } else if (value.isArray()) {
        for (const auto& element : value.toArray()) {
            collectSecrets(element, key, secrets);
        }
    } else if (value.isObject()) {
        const auto object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            collectSecrets(it.value(), it.key(), secrets);
        }
    }
}

} // namespace

void EngineOutputLog::begin(const QString& config) {
    secrets_.clear();
    // Text that is not a JSON object gives an empty one here; then no values are gathered, and
    // just the pattern in clean applies.
    const auto document = QJsonDocument::fromJson(config.toUtf8()).object();
    collectSecrets(document.value(QStringLiteral("outbounds")), {}, secrets_);
    // The health inbound's login.
    for (const auto& inbound : document.value(QStringLiteral("inbounds")).toArray()) {
        for (const auto& account : inbound.toObject()
                                       .value(QStringLiteral("settings"))
                                       .toObject()
                                       .value(QStringLiteral("accounts"))
                                       .toArray()) {
            for (const auto& key : {QStringLiteral("user"), QStringLiteral("pass")}) {
                // `user` and `pass` are not among the secret keys, so both are passed as
                // `password` to be gathered. The minimum length still applies to them.
                collectSecrets(account.toObject().value(key), QStringLiteral("password"), secrets_);
            }
        }
    }
    // Longest first, so that no part of a longer secret stays behind.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    pending_.clear();
    lastLine_.clear();
    lines_ = 0;
}

void EngineOutputLog::append(const QByteArray& output) {
    pending_ += output;
    qsizetype end = 0;
    // Output arrives in arbitrary pieces: "ab\ncd" writes "ab" and keeps "cd" for the next call.
    // Decoding waits for the whole line, so a character split between two pieces stays intact.
    while ((end = pending_.indexOf('\n')) >= 0) {
        write(pending_.left(end));
        pending_.remove(0, end + 1);
    }
    // A line without an end is written in pieces rather than held without bound.
    if (pending_.size() > 4 * maxLineLength) {
        write(pending_);
        pending_.clear();
    }
}

void EngineOutputLog::finish() {
    // The last line of a run may lack a line break and would otherwise stay in the buffer.
    if (!pending_.isEmpty()) {
        write(pending_);
        pending_.clear();
    }
}

QString EngineOutputLog::clean(const QString& line) const {
    static const QRegularExpression userId(QStringLiteral(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    QString text = line;
    for (const auto& secret : secrets_) {
        // Replacing comes before the cut below: a value cut in half would no longer match, and its
        // first part would stay in the text.
        text.replace(secret, kRedacted);
    }
    // Catches ids of this form that the configuration did not contain.
    text.replace(userId, kRedacted);
    text = text.trimmed();
    if (text.size() > maxLineLength) {
        text = text.left(maxLineLength) + QStringLiteral("…");
    }
    return text;
}

void EngineOutputLog::write(const QByteArray& line) {
    const auto text = clean(QString::fromUtf8(line));
    // Blank lines neither count towards the limit nor replace the last line.
    if (text.isEmpty()) {
        return;
    }
    // Kept up to date past the limit too, so it holds the newest line even when that one is not
    // logged.
    lastLine_ = text;
    ++lines_;
    if (lines_ <= maxLines) {
        qCInfo(lcProvider).noquote() << "tunnel engine:" << text;
    } else if (lines_ == maxLines + 1) {
        // Reached once, on the first line past the limit; later lines match neither branch until
        // begin resets the count.
        qCInfo(lcProvider) << "tunnel engine: further output of this run is not logged";
    }
}

} // namespace tovani::provider
