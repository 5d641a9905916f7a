#pragma once

#include <QStringList>

#include <optional>

#include "platform/desktop/login_item.h"

namespace tovani::platform {

// The login item as an XDG autostart entry, "<config folder>/autostart/<name>.desktop".
class XdgAutostartLoginItem final : public LoginItem {
public:
    struct Options {
        // Default: the user's config folder (~/.config).
        QString configFolder;
        // Default: the running program.
        QString executable;
        // Given to the program after its path.
        QStringList arguments;
        QString entryName = QStringLiteral("tovani");
        QString displayName = QStringLiteral("Tovani");
    };

    // With every option at its default.
    XdgAutostartLoginItem();
    explicit XdgAutostartLoginItem(Options options);

    QString entryPath() const;

    // enabled while the entry exists and is not switched off; notFound when
    // the program is missing.
    Status status() const override;
    std::optional<QString> registerItem() override;
    // Removing an absent entry succeeds.
    std::optional<QString> unregisterItem() override;
    // Whether the entry there starts this item's executable (rather than
    // another copy of the program, an installed one say).
    bool startsExecutable() const;

private:
    // The entry's lines, or nothing when there is none to read.
    std::optional<QStringList> entryLines() const;

    Options options_;
};

} // namespace tovani::platform
