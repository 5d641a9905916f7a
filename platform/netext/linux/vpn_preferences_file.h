#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <variant>

#include "platform/netext/netext_error.h"
#include "platform/netext/vpn_configuration.h"

namespace tovani::platform {

// The VPN configurations of the application, kept as one JSON file
// ("vpn-preferences.json") written atomically with mode 0600. Entries this
// version cannot read are kept as they are when the file is rewritten; a file
// that is not a JSON object is set aside as "<file>.corrupt" and reads as empty.
class VpnPreferencesFile {
public:
    explicit VpnPreferencesFile(const QString& folder);

    QString filePath() const { return path_; }

    std::variant<QList<VpnConfiguration>, NetextError> readAll() const;
    // Replaces the entry with the same identifier, or appends one.
    std::optional<NetextError> save(const VpnConfiguration& configuration) const;
    // configurationStale when no entry has the identifier.
    std::optional<NetextError> remove(const QString& identifier) const;

private:
    QString path_;
};

} // namespace tovani::platform
