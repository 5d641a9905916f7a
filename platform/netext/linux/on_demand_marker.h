#pragma once

#include <QDir>
#include <QString>

namespace tovani::platform {

// The file beside a configuration's socket that exists while its on-demand
// rule is on: the app keeps it, and the provider's kill switch keeps its
// filter after an unexpected end while it, or any other of the folder's, exists.
struct OnDemandMarker {
    // The marker of configuration `name` in `runtimeFolder`.
    static QString path(const QString& runtimeFolder, const QString& name) {
        return QDir(runtimeFolder).absoluteFilePath(name + suffix());
    }
    // Matches every configuration's marker in a folder.
    static QString pattern() { return QLatin1Char('*') + suffix(); }

private:
    static QString suffix() { return QStringLiteral(".on-demand"); }
};

} // namespace tovani::platform
