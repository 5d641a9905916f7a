#pragma once

#include <QObject>

namespace tovani::ui {

// The X11 system-tray selection of the screen (_NET_SYSTEM_TRAY_S<n>): it has
// an owner while an XEmbed tray runs. Main thread only.
class TraySelection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool owned() const = 0;

signals:
    // The selection got an owner, lost it, or changed hands.
    void ownerChanged();
};

} // namespace tovani::ui
