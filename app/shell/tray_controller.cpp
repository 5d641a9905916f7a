/*
 * Builds the tray icon with its menu and keeps both in step with the model. Menu entries call the
 * model or the shell directly, and a click on the icon asks the shell for the panel. Three model
 * signals lead to refresh(), which reads the whole state anew each time, so their order does not
 * matter.
 */
#include "app/shell/tray_controller.h"

#include <QApplication>
#include <QKeySequence>

#include "app/shell/app_shell.h"
#include "app/ui/style/localized.h"
#include "app/ui/style/palette.h"

namespace tovani::ui {

TrayController::TrayController(CoreModel& model, AppShell& shell, QObject* parent)
    : QObject(parent), model_(model), shell_(shell), menu_(std::make_unique<QMenu>()) {
    // The text stays empty until refresh() sets it at the end of the constructor.
    connection_ = menu_->addAction(QString(), &model_, &CoreModel::togglePhase);
    // Shown for reference; the windows' own Ctrl+K shortcut triggers it.
    connection_->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
    // A wider context could make the key ambiguous with the windows' own shortcut, and then
    // neither would fire normally.
    connection_->setShortcutContext(Qt::WidgetShortcut);
    menu_->addSeparator();
    menu_->addAction(localized(QStringLiteral("macOpenApp")), &shell_, &AppShell::showMainWindow);
    menu_->addAction(localized(QStringLiteral("petSettingsTitle")), &shell_,
                     &AppShell::openSettings);
    menu_->addSeparator();
    menu_->addAction(localized(QStringLiteral("macQuit")), &model_, &CoreModel::quit);
    // The menu takes the app's colours, which follow the scheme the desktop's
    // own widget palette may not know about.
    const auto paintMenu = [this] {
        menu_->setPalette(Palette::shared().widgetPalette());
    };
    // The signal reports only later changes, so the first palette is set by the direct call below.
    connect(&Palette::shared(), &Palette::schemeChanged, menu_.get(), paintMenu);
    paintMenu();
    icon_.setContextMenu(menu_.get());
    icon_.setToolTip(QStringLiteral("Tovani"));

    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    const auto geometry = icon_.geometry();
                    // Not every desktop tells where the icon is; the shell then gets no rectangle
                    // rather than an empty one.
                    shell_.togglePanel(geometry.isValid() && !geometry.isEmpty()
                                           ? std::optional<QRect>(geometry)
                                           : std::nullopt);
                }
            });
    connect(&model_, &CoreModel::phaseChanged, this, &TrayController::refresh);
    connect(&model_, &CoreModel::killSwitchHoldsChanged, this, &TrayController::refresh);
    connect(&model_, &CoreModel::connectionCommandEnabledChanged, this, &TrayController::refresh);
    // The icon needs its picture before it is shown.
    refresh();
    icon_.show();
}

TrayController::~TrayController() = default;

QString TrayController::iconPath(CoreModel::Phase phase, bool killSwitchHolds) {
    switch (phase) {
    case CoreModel::Disconnected:
        // Leaves the switch for the transition icon: (Disconnected, true) gives
        // tray_transition.svg, (Disconnected, false) tray_disconnected.svg. The flag has no effect
        // in other phases.
        if (killSwitchHolds) {
            break;
        }
        return QStringLiteral(":/Tovani/assets/tray_disconnected.svg");
    case CoreModel::Connected:
        return QStringLiteral(":/Tovani/assets/tray_connected.svg");
    case CoreModel::Connecting:
    case CoreModel::Disconnecting:
        break;
    }
    return QStringLiteral(":/Tovani/assets/tray_transition.svg");
}

void TrayController::refresh() {
    const auto phase = model_.phase();
    icon_.setIcon(QIcon(iconPath(phase, model_.killSwitchHolds())));
    // Only Connected offers to disconnect; while connecting or disconnecting the text is the
    // connect one.
    connection_->setText(localized(phase == CoreModel::Connected
                                       ? QStringLiteral("petCtaDisconnect")
                                       : QStringLiteral("petCtaConnect")));
    connection_->setEnabled(model_.connectionCommandEnabled());
}

} // namespace tovani::ui
