#include "app/ui/settings/launch_at_login.h"

#include <QLoggingCategory>

#include "platform/desktop/xdg_autostart_login_item.h"

namespace tovani::ui {

namespace {

Q_LOGGING_CATEGORY(lcSettings, "ui.settings")

std::shared_ptr<platform::LoginItem>& sharedItem() {
    static std::shared_ptr<platform::LoginItem> item;
    return item;
}

} // namespace

void LaunchAtLogin::setLoginItem(std::shared_ptr<platform::LoginItem> item) {
    sharedItem() = std::move(item);
}

platform::LoginItem& LaunchAtLogin::loginItem() {
    auto& item = sharedItem();
    if (!item) {
        item = std::make_shared<platform::XdgAutostartLoginItem>();
    }
    return *item;
}

bool LaunchAtLogin::isEnabled() const {
    return loginItem().status() == platform::LoginItem::Status::enabled;
}

void LaunchAtLogin::set(bool enabled) {
    auto& item = loginItem();
    // An entry that already says so is the user's file: it is left as it is.
    if ((item.status() == platform::LoginItem::Status::enabled) == enabled) {
        return;
    }
    const auto failure = enabled ? item.registerItem() : item.unregisterItem();
    if (failure) {
        // The reason is data, never a format.
        qCWarning(lcSettings).noquote() << QStringLiteral("launch at login: ") + *failure;
    }
}

} // namespace tovani::ui
