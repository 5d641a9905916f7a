#pragma once

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace tovani::ui {

// The named colours of every screen, in the desktop's light or dark scheme.
// The scheme follows the desktop: the settings portal's colour-scheme
// preference where the desktop has one, else the lightness of the
// application palette's window colour. Setting `dark` fixes it. In QML it
// is `AppPalette`: Qt Quick has a `Palette` type of its own.
class Palette : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppPalette)
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY schemeChanged)
    Q_PROPERTY(QColor mint READ mint NOTIFY schemeChanged)
    Q_PROPERTY(QColor mintDark READ mintDark NOTIFY schemeChanged)
    Q_PROPERTY(QColor ink READ ink NOTIFY schemeChanged)
    Q_PROPERTY(QColor dim READ dim NOTIFY schemeChanged)
    Q_PROPERTY(QColor danger READ danger NOTIFY schemeChanged)
    Q_PROPERTY(QColor amber READ amber NOTIFY schemeChanged)
    Q_PROPERTY(QColor cardBorder READ cardBorder NOTIFY schemeChanged)
    Q_PROPERTY(QColor panelBackground READ panelBackground NOTIFY schemeChanged)
    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY schemeChanged)
    Q_PROPERTY(QColor neutralLight READ neutralLight NOTIFY schemeChanged)
    // The edge of a control (field, secondary button, switch): 3:1 against
    // every background it sits on, where cardBorder only separates.
    Q_PROPERTY(QColor controlBorder READ controlBorder NOTIFY schemeChanged)
    // Text that is a link or a text button.
    Q_PROPERTY(QColor link READ link NOTIFY schemeChanged)
    // The keyboard focus ring around a button, link, tab or switch: 3:1 against the window, the
    // panel and the neutral fill, apart from every state colour of the controls.
    Q_PROPERTY(QColor focusRing READ focusRing NOTIFY schemeChanged)
    // The edge of a sheet or alert over the dimmed window: 3:1 against the dimmed window in
    // both schemes, where the dark panels' own fill hardly differs from it.
    Q_PROPERTY(QColor sheetEdge READ sheetEdge NOTIFY schemeChanged)
    // How far a modal layer darkens what lies under it (black at this opacity).
    Q_PROPERTY(double scrimOpacity READ scrimOpacity CONSTANT)
    // The two stops of mintGradient, top to bottom.
    Q_PROPERTY(QColor mintGradientTop READ mintGradientTop CONSTANT)
    Q_PROPERTY(QColor mintGradientBottom READ mintGradientBottom CONSTANT)
    // The top stop of windowBackgroundGradient; its bottom is windowBackground.
    Q_PROPERTY(QColor windowGradientTop READ windowGradientTop NOTIFY schemeChanged)
    // The opacity of a disabled filled button's tint.
    Q_PROPERTY(double disabledFillOpacity READ disabledFillOpacity CONSTANT)

public:
    // The process's palette, made on first use.
    static Palette& shared();
    static Palette* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    bool dark() const { return dark_; }
    void setDark(bool dark);

    QColor mint() const;
    QColor mintDark() const;
    QColor ink() const;
    QColor dim() const;
    QColor danger() const;
    QColor amber() const;
    QColor cardBorder() const;
    QColor panelBackground() const;
    QColor windowBackground() const;
    QColor neutralLight() const;
    QColor controlBorder() const;
    QColor link() const;
    QColor focusRing() const;
    QColor sheetEdge() const;
    QColor mintGradientTop() const;
    QColor mintGradientBottom() const;
    QColor windowGradientTop() const;

    // The label colour for a filled `fill` (a button's tint): white or the
    // deep ink of the light scheme, whichever stands out more.
    Q_INVOKABLE QColor onColor(const QColor& fill) const;

    static constexpr float kScrimOpacity = 0.5f;
    double scrimOpacity() const { return kScrimOpacity; }
    // `under` as it shows beneath a modal layer's scrim.
    static QColor dimmed(const QColor& under);

    static constexpr float kDisabledFillOpacity = 0.45f;
    double disabledFillOpacity() const { return kDisabledFillOpacity; }
    // The fill a disabled button of `tint` shows over the window, and the
    // label colour that reads on it: the faded fill may want the other one.
    QColor disabledFill(const QColor& tint) const;
    Q_INVOKABLE QColor onDisabledColor(const QColor& tint) const;

    // These colours as a widget palette, for the few widgets the app shows
    // (the tray icon's menu), which otherwise follow the desktop's palette
    // even where the scheme came from the settings portal.
    QPalette widgetPalette() const;

    // The WCAG contrast ratio of two opaque colours, from 1 to 21.
    static double contrastRatio(const QColor& first, const QColor& second);

signals:
    void schemeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onPortalSettingChanged(const QString& group, const QString& key,
                                const QDBusVariant& value);

private:
    Palette();
    // The portal's preference: true for dark, false for light, nothing when
    // the desktop states none.
    static std::optional<bool> portalPrefersDark(const QVariant& value);
    void followDesktop();
    void applyDark(bool dark);

    bool dark_ = false;
    bool fixed_ = false;
    std::optional<bool> portalDark_;
};

} // namespace tovani::ui
