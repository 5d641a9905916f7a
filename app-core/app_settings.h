#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "kit/route/routing_options.h"
#include "platform/desktop/defaults.h"

namespace tovani::app_core {

// The application's settings: mirrors a fixed set of user-defaults keys, loaded
// once at construction. Every set writes its key through at once, also when
// the value is unchanged, except the blocked-bytes counter the poll raises
// every few seconds, which is written within the defaults' short delay.
// The change signal fires only on a real change. Main thread only.
class AppSettings final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool splitLocalDirect READ splitLocalDirect WRITE setSplitLocalDirect NOTIFY
                   splitLocalDirectChanged)
    Q_PROPERTY(QString country READ country WRITE setCountry NOTIFY countryChanged)
    Q_PROPERTY(
        QStringList splitDomains READ splitDomains WRITE setSplitDomains NOTIFY splitDomainsChanged)
    Q_PROPERTY(bool alwaysOn READ alwaysOn WRITE setAlwaysOn NOTIFY alwaysOnChanged)
    Q_PROPERTY(bool connectOnLaunch READ connectOnLaunch WRITE setConnectOnLaunch NOTIFY
                   connectOnLaunchChanged)
    Q_PROPERTY(bool showInDock READ showInDock WRITE setShowInDock NOTIFY showInDockChanged)
    Q_PROPERTY(bool onboarded READ onboarded WRITE setOnboarded NOTIFY onboardedChanged)
    Q_PROPERTY(qint64 blockedBytesLifetime READ blockedBytesLifetime WRITE setBlockedBytesLifetime
                   NOTIFY blockedBytesLifetimeChanged)
    Q_PROPERTY(qint64 nativeFailoverSequence READ nativeFailoverSequence WRITE
                   setNativeFailoverSequence NOTIFY nativeFailoverSequenceChanged)
    Q_PROPERTY(QString exitCountry READ exitCountry WRITE setExitCountry NOTIFY exitCountryChanged)

public:
    // `defaults` must not be null.
    AppSettings(std::shared_ptr<platform::Defaults> defaults, std::optional<QString> deviceRegion,
                bool offersLocalSites, QObject* parent = nullptr);

    platform::Defaults& defaults() const { return *defaults_; }

    // The current locale's region as a two-letter code; nothing when the locale has none.
    static std::optional<QString> localeRegion();

    bool splitLocalDirect() const { return splitLocalDirect_; }
    void setSplitLocalDirect(bool value);

    // The home country the user chose; may be empty or not a valid code.
    QString country() const { return country_; }
    void setCountry(const QString& value);

    std::optional<QString> deviceRegion() const { return deviceRegion_; }
    bool offersLocalSites() const { return offersLocalSites_; }

    // The split-tunnelling sites, each normalised as kit::DomainList does, once, in order. What
    // is not an acceptable domain is left out with a logged reason, both when set and when read
    // from the stored list (which stays as it is until the next set).
    QStringList splitDomains() const { return splitDomains_; }
    void setSplitDomains(const QStringList& value);
    // `edit` changes the list in place; the result is written through and
    // notified (once, when it changed) after `edit` returns.
    void modifySplitDomains(const std::function<void(QStringList&)>& edit);

    bool alwaysOn() const { return alwaysOn_; }
    void setAlwaysOn(bool value);

    bool connectOnLaunch() const { return connectOnLaunch_; }
    void setConnectOnLaunch(bool value);

    bool showInDock() const { return showInDock_; }
    void setShowInDock(bool value);

    bool onboarded() const { return onboarded_; }
    void setOnboarded(bool value);

    qint64 blockedBytesLifetime() const { return blockedBytesLifetime_; }
    void setBlockedBytesLifetime(qint64 value);

    qint64 nativeFailoverSequence() const { return nativeFailoverSequence_; }
    void setNativeFailoverSequence(qint64 value);

    // An upper-case two-letter code, or empty for automatic. Only the stored
    // value is normalised (at load); a value set later is kept as given.
    QString exitCountry() const { return exitCountry_; }
    void setExitCountry(const QString& value);

    // What the configuration builder needs; the local country only when local
    // sites are offered and sent direct.
    kit::RoutingOptions routingOptions() const;
    // The chosen home country when it is a valid one, else the device region's
    // (may be empty).
    QString effectiveCountry() const;

    // Forgets the values that belong to the signed-in account.
    void resetAccountScopedValues();

    // Writes the counters that wait for their delay.
    void flush();

signals:
    void splitLocalDirectChanged();
    void countryChanged();
    void splitDomainsChanged();
    void alwaysOnChanged();
    void connectOnLaunchChanged();
    void showInDockChanged();
    void onboardedChanged();
    void blockedBytesLifetimeChanged();
    void nativeFailoverSequenceChanged();
    void exitCountryChanged();

private:
    // A stored number as a 64-bit integer; 0 for anything else.
    qint64 storedCounter(const QString& key) const;

    // Stores `value` in `field`, writes it under `key` as `write` says, and
    // emits `changed` when it differs.
    template <typename T>
    void assign(T& field, const T& value, const QString& key, void (AppSettings::*changed)(),
                platform::Defaults::Write write = platform::Defaults::Write::now);

    const std::shared_ptr<platform::Defaults> defaults_;
    const std::optional<QString> deviceRegion_;
    const bool offersLocalSites_;

    bool splitLocalDirect_ = true;
    QString country_;
    QStringList splitDomains_;
    bool alwaysOn_ = true;
    bool connectOnLaunch_ = false;
    bool showInDock_ = true;
    bool onboarded_ = false;
    qint64 blockedBytesLifetime_ = 0;
    qint64 nativeFailoverSequence_ = 0;
    QString exitCountry_;
};

} // namespace tovani::app_core
