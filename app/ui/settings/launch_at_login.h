#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "platform/desktop/login_item.h"

namespace tovani::ui {

// The application's login item for the general settings tab. The system's
// entry is the truth; the tab only shows a copy of it. In QML it is the
// singleton `LaunchAtLogin`.
class LaunchAtLogin : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The login item every later call uses; by default the user's XDG
    // autostart entry, made on first use.
    static void setLoginItem(std::shared_ptr<platform::LoginItem> item);
    static platform::LoginItem& loginItem();

    // True only while the login item is enabled.
    Q_INVOKABLE bool isEnabled() const;
    // Registers or unregisters the login item unless it already is as asked
    // (so showing the switch never rewrites the entry). A failure is logged
    // as "launch at login: <reason>"; nothing else happens.
    Q_INVOKABLE void set(bool enabled);
};

} // namespace tovani::ui
