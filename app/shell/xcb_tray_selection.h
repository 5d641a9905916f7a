#pragma once

#include <QAbstractNativeEventFilter>

#include <memory>

#include <xcb/xcb.h>

#include "app/shell/tray_selection.h"

namespace tovani::ui {

// The system-tray selection as the X server has it, followed on the
// application's own X connection: a tray that starts announces itself with a
// MANAGER message on the root window, and one that ends destroys the window
// that owned the selection.
class XcbTraySelection final : public TraySelection, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Null unless the application runs on X11 (the xcb platform).
    static std::unique_ptr<TraySelection> ofThisDisplay();

    // `connection` must outlive the object; `screen` names the selection.
    XcbTraySelection(xcb_connection_t* connection, int screen, QObject* parent = nullptr);
    ~XcbTraySelection() override;

    bool owned() const override { return owner_ != XCB_WINDOW_NONE; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_atom_t intern(const QByteArray& name) const;
    // The present owner, watched for its end; none when it has already gone.
    xcb_window_t watchedOwner() const;
    void refresh();

    xcb_connection_t* connection_;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_window_t owner_ = XCB_WINDOW_NONE;
};

} // namespace tovani::ui
