/*
 * Passes named events and the signed-in account to an analytics sink, and drops both in the sink
 * defined here. The one-argument track() forwards to the virtual two-argument one, so a new sink
 * implements just that and identify(). The event names are shared constants, so senders spell them
 * alike.
 */
#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace tovani::app_core {

// Where analytics events go.
class Analytics {
public:
    using Params = QHash<QString, QString>;

    virtual ~Analytics() = default;
    virtual void track(const QString& event, const Params& params) = 0;
    // Nothing when no account is signed in.
    virtual void identify(const std::optional<QString>& accountId) = 0;

    void track(const QString& event) { track(event, Params{}); }
};

// The sink the application uses: it sends nothing anywhere.
class NoopAnalytics final : public Analytics {
public:
    using Analytics::track;
    // Overriding one track() hides the base's other overload by name, so without the
    // using-declaration a call such as track(event) on a NoopAnalytics would not compile.
    void track(const QString&, const Params&) override {}
    void identify(const std::optional<QString>&) override {}
};

// The event names of the analytics vocabulary.
namespace AnalyticsEvent {
// Completing a sign-in identifies the account first and sends this afterwards, with the sign-in
// method as its parameter.
inline const QString login = QStringLiteral("login");
inline const QString vpnConnect = QStringLiteral("vpn_connect");
inline const QString vpnConnectFailed = QStringLiteral("vpn_connect_failed");
inline const QString vpnDisconnect = QStringLiteral("vpn_disconnect");
inline const QString locationSelected = QStringLiteral("location_selected");
// Sent with the requested and served location and the reason, and sent again when the same outcome
// repeats.
inline const QString locationFallback = QStringLiteral("location_fallback");
inline const QString connectedWithLastGoodConfig =
    QStringLiteral("connected_with_last_good_config");
inline const QString locationPickerOpen = QStringLiteral("location_picker_open");
inline const QString pushOpen = QStringLiteral("push_open");
inline const QString appOpen = QStringLiteral("app_open");
inline const QString onboardingStart = QStringLiteral("onboarding_start");
inline const QString onboardingStep = QStringLiteral("onboarding_step");
inline const QString onboardingComplete = QStringLiteral("onboarding_complete");
inline const QString checkupRun = QStringLiteral("checkup_run");
inline const QString checkupResult = QStringLiteral("checkup_result");
inline const QString burrowItemUnlocked = QStringLiteral("burrow_item_unlocked");
inline const QString consentResult = QStringLiteral("consent_result");
inline const QString trackingPromptResult = QStringLiteral("tracking_prompt_result");
} // namespace AnalyticsEvent

} // namespace tovani::app_core
