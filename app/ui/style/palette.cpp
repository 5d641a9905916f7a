/*
 * Decides between the light and dark scheme and derives the interface colours from that one flag.
 * At construction the palette asks the settings portal over D-Bus, then listens both to the
 * portal's change signal and to application palette changes; these paths meet in followDesktop,
 * which picks the source and passes the result to applyDark. An explicit setDark cuts the desktop
 * off from then on. The colour getters compute their result on each call, so a scheme change needs
 * only the flag and one signal. The contrast functions choose label colours that stand out on a
 * given fill.
 */
#include "app/ui/style/palette.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace tovani::ui {

namespace {

// The subscription and the Read call share these names, and the change slot compares against the
// last two, so the start value and later updates concern the same setting.
const auto portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const auto portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const auto portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const auto appearance = QStringLiteral("org.freedesktop.appearance");
const auto colorScheme = QStringLiteral("color-scheme");

QColor rgb(double red, double green, double blue) {
    return QColor::fromRgbF(float(red), float(green), float(blue));
}

} // namespace

// The object is allocated once and never deleted, so references to it stay valid until the process
// ends.
Palette& Palette::shared() {
    static auto* palette = new Palette();
    return *palette;
}

Palette* Palette::create(QQmlEngine*, QJSEngine*) {
    // Without C++ ownership the QML engine could delete the singleton it is given, while shared()
    // would go on returning it.
    QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
    return &shared();
}

Palette::Palette() {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Subscribing before the read means that a change made between the two steps still reaches
        // the slot. The slot is matched by its text signature, so a change to its parameters must
        // be repeated here.
        bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"),
                    this, SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
        auto call = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings,
                                                   QStringLiteral("Read"));
        call << appearance << colorScheme;
        // A short wait once at start; a desktop without the portal answers at once.
        const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 500);
        // On an error or a timeout portalDark_ stays empty, and the window colour decides instead.
        if (reply.isValid()) {
            portalDark_ = portalPrefersDark(reply.value().variant());
        }
    }
    // The filter can be installed only if the application object already exists when the palette
    // is first used; otherwise palette changes go unnoticed.
    if (auto* application = QCoreApplication::instance()) {
        application->installEventFilter(this);
    }
    followDesktop();
}

std::optional<bool> Palette::portalPrefersDark(const QVariant& value) {
    // Read answers the value wrapped once more in a variant.
    QVariant inner = value;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>()) {
        inner = inner.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const auto scheme = inner.toUInt(&ok);
    // 0 and values that are not numbers count as no preference. 1 gives dark, and other numbers,
    // such as 2, give light.
    if (!ok || scheme == 0) {
        return std::nullopt;
    }
    return scheme == 1;
}

bool Palette::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application object sees events for other objects too, so the receiver is
    // checked as well as the type. The event is passed on, not consumed.
    if (event->type() == QEvent::ApplicationPaletteChange &&
        watched == QCoreApplication::instance()) {
        followDesktop();
    }
    return QObject::eventFilter(watched, event);
}

void Palette::onPortalSettingChanged(const QString& group, const QString& key,
                                     const QDBusVariant& value) {
    // The signal reports changes to other settings as well, so both group and key must match.
    if (group == appearance && key == colorScheme) {
        // A change to "no preference" empties the optional, which makes followDesktop fall back to
        // the window colour.
        portalDark_ = portalPrefersDark(value.variant());
        followDesktop();
    }
}

void Palette::followDesktop() {
    if (fixed_) {
        return;
    }
    // This tests whether a preference exists, not its value: a stored false is an explicit wish
    // for light and must not reach the fallback.
    if (portalDark_) {
        applyDark(*portalDark_);
    } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        applyDark(QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5);
    }
}

void Palette::setDark(bool dark) {
    // Set even when the value equals the current scheme, so choosing the present one still stops
    // later desktop changes from applying.
    fixed_ = true;
    applyDark(dark);
}

void Palette::applyDark(bool dark) {
    // Signalling only on a real change spares the bindings a needless update, as this one signal
    // stands for the scheme-dependent properties together.
    if (dark_ != dark) {
        dark_ = dark;
        emit schemeChanged();
    }
}

QColor Palette::mint() const {
    return dark_ ? QColor(0x3D, 0xDB, 0xB4) : QColor(0x23, 0x9F, 0x80);
}
QColor Palette::mintDark() const {
    return dark_ ? QColor(0x27, 0xC2, 0x9D) : QColor(0x13, 0x7F, 0x67);
}
QColor Palette::ink() const {
    return dark_ ? QColor(0xEC, 0xF1, 0xF5) : QColor(0x17, 0x23, 0x30);
}
QColor Palette::dim() const {
    return dark_ ? QColor(0x95, 0xA3, 0xB2) : QColor(0x61, 0x6E, 0x7D);
}
QColor Palette::danger() const {
    return dark_ ? QColor(0xFF, 0x6B, 0x6B) : QColor(0xDA, 0x23, 0x2B);
}
QColor Palette::amber() const {
    return dark_ ? QColor(0xF7, 0xB7, 0x3D) : QColor(0xC0, 0x82, 0x0E);
}
QColor Palette::cardBorder() const {
    return dark_ ? QColor(0x2B, 0x3A, 0x49) : QColor(0xDA, 0xE3, 0xEA);
}
QColor Palette::panelBackground() const {
    return dark_ ? QColor(0x1A, 0x25, 0x31) : QColor(0xFF, 0xFF, 0xFF);
}
QColor Palette::windowBackground() const {
    return dark_ ? QColor(0x10, 0x18, 0x21) : QColor(0xF3, 0xF7, 0xFA);
}
QColor Palette::neutralLight() const {
    return dark_ ? QColor(0x24, 0x31, 0x3F) : QColor(0xEC, 0xF1, 0xF5);
}
QColor Palette::controlBorder() const {
    return dark_ ? QColor(0x5C, 0x7D, 0x9D) : QColor(0x69, 0x8E, 0xAA);
}
QColor Palette::link() const {
    return dark_ ? QColor(0x35, 0x9A, 0xFF) : QColor(0x00, 0x6C, 0xE3);
}
// The desktop's blue, as the links: the mint and its shades already mean "on" and "chosen".
QColor Palette::focusRing() const {
    return link();
}
// In the light scheme the card edge already stands out of the dimmed window.
QColor Palette::sheetEdge() const {
    return dark_ ? QColor(0x56, 0x6C, 0x82) : cardBorder();
}
// Black adds nothing to the mix, so each channel is just scaled by what the scrim lets through: at
// opacity 0.5, white turns into mid grey. The result is opaque whatever the alpha of `under`.
QColor Palette::dimmed(const QColor& under) {
    const QColor rgb = under.toRgb();
    const float keep = 1.0f - kScrimOpacity;
    return QColor::fromRgbF(keep * rgb.redF(), keep * rgb.greenF(), keep * rgb.blueF());
}
// Neither mint stop reads dark_, which is what allows their properties to be CONSTANT.
QColor Palette::mintGradientTop() const {
    return rgb(0.216, 0.812, 0.663);
}
QColor Palette::mintGradientBottom() const {
    return rgb(0.098, 0.722, 0.584);
}
QColor Palette::windowGradientTop() const {
    return dark_ ? rgb(0.10, 0.18, 0.26) : rgb(0.663, 0.835, 0.91);
}

namespace {

// Undoes the sRGB transfer curve per channel before weighting. The weights add up to 1, so black
// gives 0 and white gives 1. Alpha is ignored.
double relativeLuminance(const QColor& colour) {
    const auto linear = [](float channel) {
        return channel <= 0.04045f ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

} // namespace

double Palette::contrastRatio(const QColor& first, const QColor& second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // Ordering by max and min makes the argument order irrelevant. The 0.05 keeps the divisor
    // above zero: white on black gives 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor Palette::onColor(const QColor& fill) const {
    const QColor white(0xFF, 0xFF, 0xFF);
    const QColor deepInk(0x17, 0x23, 0x30);
    // A tie goes to white. On the light scheme's mint, white reaches about 3.3 and the deep ink
    // about 4.8, so the ink is chosen.
    return contrastRatio(white, fill) >= contrastRatio(deepInk, fill) ? white : deepInk;
}

// The result is a snapshot of the current scheme; a widget holding it needs a new one after
// schemeChanged.
QPalette Palette::widgetPalette() const {
    QPalette palette;
    // Active and Inactive get the same colours, so a widget looks alike whether or not its window
    // has focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, panelBackground());
        palette.setColor(group, QPalette::Base, panelBackground());
        palette.setColor(group, QPalette::AlternateBase, neutralLight());
        palette.setColor(group, QPalette::Button, neutralLight());
        palette.setColor(group, QPalette::WindowText, ink());
        palette.setColor(group, QPalette::Text, ink());
        palette.setColor(group, QPalette::ButtonText, ink());
        palette.setColor(group, QPalette::Highlight, mint());
        palette.setColor(group, QPalette::HighlightedText, onColor(mint()));
        palette.setColor(group, QPalette::PlaceholderText, dim());
        palette.setColor(group, QPalette::Light, cardBorder());
        palette.setColor(group, QPalette::Midlight, cardBorder());
        palette.setColor(group, QPalette::Mid, cardBorder());
        palette.setColor(group, QPalette::Dark, controlBorder());
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, panelBackground());
    palette.setColor(QPalette::Disabled, QPalette::Base, panelBackground());
    palette.setColor(QPalette::Disabled, QPalette::Button, neutralLight());
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, dim());
    }
    return palette;
}

QColor Palette::disabledFill(const QColor& tint) const {
    const QColor under = windowBackground();
    // Blends the tint over the window background channel by channel. For the light mint, red is
    // 0.45 * 35 + 0.55 * 243, about 149 of 255.
    const auto mix = [](float top, float bottom) {
        return kDisabledFillOpacity * top + (1 - kDisabledFillOpacity) * bottom;
    };
    return rgb(mix(tint.redF(), under.redF()), mix(tint.greenF(), under.greenF()),
               mix(tint.blueF(), under.blueF()));
}

QColor Palette::onDisabledColor(const QColor& tint) const {
    // Judging the blended fill can flip the label: in the light scheme the danger tint takes white
    // at full strength, but its paler disabled fill takes the deep ink.
    return onColor(disabledFill(tint));
}

} // namespace tovani::ui
