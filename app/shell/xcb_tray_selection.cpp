#include "app/shell/xcb_tray_selection.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>

namespace tovani::ui {

std::unique_ptr<TraySelection> XcbTraySelection::ofThisDisplay() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return nullptr;
    }
    // The screen the display name picks, as Qt's own connection took it.
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) {
        screen = 0;
    }
    std::free(host);
    return std::make_unique<XcbTraySelection>(x11->connection(), screen);
}

XcbTraySelection::XcbTraySelection(xcb_connection_t* connection, int screen, QObject* parent)
    : TraySelection(parent), connection_(connection) {
    manager_ = intern(QByteArrayLiteral("MANAGER"));
    selection_ = intern(QByteArrayLiteral("_NET_SYSTEM_TRAY_S") + QByteArray::number(screen));
    owner_ = watchedOwner();
    // Qt listens to the root window's structure events, which carry MANAGER.
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XcbTraySelection::~XcbTraySelection() {
    if (auto* application = QCoreApplication::instance()) {
        application->removeNativeEventFilter(this);
    }
}

xcb_atom_t XcbTraySelection::intern(const QByteArray& name) const {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, false, uint16_t(name.size()), name.constData()),
        nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) {
        atom = reply->atom;
    }
    std::free(reply);
    return atom;
}

xcb_window_t XcbTraySelection::watchedOwner() const {
    if (selection_ == XCB_ATOM_NONE) {
        return XCB_WINDOW_NONE;
    }
    auto* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    xcb_window_t owner = XCB_WINDOW_NONE;
    if (reply) {
        owner = reply->owner;
    }
    std::free(reply);
    if (owner == XCB_WINDOW_NONE) {
        return owner;
    }
    // Its destruction ends the tray. A window gone before this request is
    // an error here, not on the event queue, and means the tray has ended.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (auto* error = xcb_request_check(
            connection_,
            xcb_change_window_attributes_checked(connection_, owner, XCB_CW_EVENT_MASK, &events))) {
        std::free(error);
        return XCB_WINDOW_NONE;
    }
    return owner;
}

bool XcbTraySelection::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    bool changed = false;
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        changed = client->type == manager_ && client->format == 32 &&
                  client->data.data32[1] == selection_;
        break;
    }
    case XCB_DESTROY_NOTIFY:
        changed = owner_ != XCB_WINDOW_NONE &&
                  reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == owner_;
        break;
    default:
        break;
    }
    if (changed) {
        // Asked after the event is handled: the server is not asked from inside Qt's dispatch.
        QMetaObject::invokeMethod(this, &XcbTraySelection::refresh, Qt::QueuedConnection);
    }
    // Qt's own tray icon follows the same events.
    return false;
}

void XcbTraySelection::refresh() {
    const xcb_window_t owner = watchedOwner();
    if (owner != owner_) {
        owner_ = owner;
        emit ownerChanged();
    }
}

} // namespace tovani::ui
