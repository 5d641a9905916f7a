/*
 * Stores the configurations as an array under one key of a JSON object. Saving and removing read
 * the raw array, change one entry and write the whole array back, which is how entries that
 * fromJson() refuses survive. Nothing here locks the file between that read and the write, so
 * callers must take turns. Failures come back as values.
 */
#include "platform/netext/linux/vpn_preferences_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include "platform/netext/netext_log.h"

namespace tovani::platform {

namespace {

const QString kFileName = QStringLiteral("vpn-preferences.json");
const QString kConfigurations = QStringLiteral("configurations");

NetextError readWriteFailed(const QString& detail) {
    return {NetextError::Code::configurationReadWriteFailed,
            QStringLiteral("The VPN preferences could not be read or written: %1").arg(detail)};
}

// The stored entries, raw; nothing when the file exists but cannot be read.
std::variant<QJsonArray, NetextError> readEntries(const QString& path) {
    QFile file(path);
    // No file yet is the state before the first save, so it reads as empty rather than as an
    // error.
    if (!file.exists()) {
        return QJsonArray{};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return readWriteFailed(file.errorString());
    }
    const auto document = QJsonDocument::fromJson(file.readAll());
    file.close();
    if (document.isObject()) {
        return document.object().value(kConfigurations).toArray();
    }
    auto aside = path + QStringLiteral(".corrupt");
    // Earlier damaged files are kept: the first goes to ".corrupt", the next to ".corrupt.1", then
    // ".corrupt.2".
    for (int n = 1; QFile::exists(aside); ++n) {
        aside = path + QStringLiteral(".corrupt.%1").arg(n);
    }
    // Must be an error: with an empty list instead, the next save would write over the damaged
    // content.
    if (!QFile::rename(path, aside)) {
        return readWriteFailed(QStringLiteral("the file is damaged and cannot be set aside"));
    }
    qCWarning(lcNetext) << "VPN preferences were damaged; kept as" << aside;
    return QJsonArray{};
}

std::optional<NetextError> writeEntries(const QString& path, const QJsonArray& entries) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return readWriteFailed(QStringLiteral("cannot create the folder"));
    }
    // QSaveFile writes to a temporary file that takes the place of `path` at commit(), so a
    // failure before that leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return readWriteFailed(file.errorString());
    }
    // Set before the content is written, so the settings are not readable by others even for a
    // moment.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(QJsonObject{{kConfigurations, entries}}).toJson());
    // Reports a failed write() as well, which is why that call's result is not tested.
    if (!file.commit()) {
        return readWriteFailed(file.errorString());
    }
    return std::nullopt;
}

// The index counts in the raw array, unreadable entries included, so it fits replace() and
// removeAt(). Of entries with the same identifier the first one counts.
qsizetype indexOf(const QJsonArray& entries, const QString& identifier) {
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const auto stored = VpnConfiguration::fromJson(entries.at(i).toObject());
        if (stored && stored->identifier == identifier) {
            return i;
        }
    }
    return -1;
}

} // namespace

VpnPreferencesFile::VpnPreferencesFile(const QString& folder)
    : path_(QDir(folder).filePath(kFileName)) {}

std::variant<QList<VpnConfiguration>, NetextError> VpnPreferencesFile::readAll() const {
    auto entries = readEntries(path_);
    if (auto* error = std::get_if<NetextError>(&entries)) {
        return *error;
    }
    QList<VpnConfiguration> configurations;
    for (const auto& entry : std::get<QJsonArray>(entries)) {
        // An unreadable entry is left out of the result but stays in the file.
        if (auto configuration = VpnConfiguration::fromJson(entry.toObject())) {
            configurations.append(*configuration);
        }
    }
    return configurations;
}

std::optional<NetextError> VpnPreferencesFile::save(const VpnConfiguration& configuration) const {
    auto read = readEntries(path_);
    if (auto* error = std::get_if<NetextError>(&read)) {
        return *error;
    }
    auto entries = std::get<QJsonArray>(std::move(read));
    const auto index = indexOf(entries, configuration.identifier);
    if (index >= 0) {
        // Replacing in place keeps the order of the entries.
        entries.replace(index, configuration.toJson());
    } else {
        entries.append(configuration.toJson());
    }
    return writeEntries(path_, entries);
}

std::optional<NetextError> VpnPreferencesFile::remove(const QString& identifier) const {
    auto read = readEntries(path_);
    if (auto* error = std::get_if<NetextError>(&read)) {
        return *error;
    }
    auto entries = std::get<QJsonArray>(std::move(read));
    const auto index = indexOf(entries, identifier);
    // Returns before writing, so the file stays untouched.
    if (index < 0) {
        return NetextError{NetextError::Code::configurationStale,
                           QStringLiteral("The VPN configuration is not installed.")};
    }
    entries.removeAt(index);
    return writeEntries(path_, entries);
}

} // namespace tovani::platform
