#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "kit/api/api_response.h"
#include "kit/api/answers/auth_outcome.h"
#include "kit/api/answers/device_list.h"
#include "kit/api/answers/exit_locations.h"
#include "kit/api/answers/geo_info.h"
#include "kit/api/answers/sub_snapshot.h"
#include "platform/runtime/cancellation_token.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/real_clock.h"

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
QT_END_NAMESPACE

namespace tovani::kit {

// The backend client. Every call goes through request(), which tries the base
// URLs in turn, remembers the base that last answered below 500 (the sticky
// base), and never throws. Lives on the main thread; requests interleave at
// their suspension points only.
class APIClient : public QObject {
    Q_OBJECT
public:
    enum class Method { get, post };
    // "GET" or "POST"; any other text gives nothing.
    static std::optional<Method> methodFromRawValue(QStringView text);
    static QString rawValue(Method method);

    using QueryItems = QList<std::pair<QString, QString>>;
    using AuthOutcome = kit::AuthOutcome;

    // With no `session` the client builds its own: no cookies, no cache, and a
    // "User-Agent" of "Tovani-macOS/<short version>". A given session is used
    // as it is and stays the caller's. Deadlines run on `clock`.
    explicit APIClient(QList<QUrl> bases, QNetworkAccessManager* session = nullptr,
                       platform::Clock& clock = platform::RealClock::shared(),
                       QObject* parent = nullptr);
    ~APIClient() override;

    // The process-wide client over AppConstants::apiBases(); never released.
    static APIClient& shared();
    // A new client with its own session over `bases` rotated so that index
    // `active` comes first.
    static std::unique_ptr<APIClient>
    makeGeoClient(const QList<QUrl>& bases, int active,
                  platform::Clock& clock = platform::RealClock::shared());

    const QList<QUrl>& bases() const { return bases_; }
    platform::Clock& clock() const { return clock_; }
    virtual int active() const { return active_; }
    virtual void setActive(int index) { active_ = index; }

    // Sends one request, moving to the next base when a base gives no answer
    // (and, with `failover`, on an answer of 500 or more too). Each attempt is
    // cut off after `timeout`. Each base gets the request at most once per
    // call. `path` has no leading slash ("api/sub"). A cancelled
    // `cancellation` ends the attempt in flight and tries no other base.
    virtual QCoro::Task<APIResponse> request(Method method, QString path, QueryItems query,
                                             std::optional<QJsonObject> body,
                                             std::optional<QString> token, HeaderFields headers,
                                             std::chrono::milliseconds timeout, bool failover,
                                             platform::CancellationToken cancellation = {});

    // The route snapshot for this account and device.
    QCoro::Task<SubSnapshot> fetchSubSnapshot(QString token, QString networkType,
                                              int networkGeneration, std::optional<QString> avoid,
                                              std::optional<QString> avoidTransport,
                                              QString country, bool failover);
    // Reports a route probe's outcome for candidate `candidateOrdinal` (0 to 3;
    // others are not sent). The answer is not read.
    QCoro::Task<void> reportRouteOutcome(QString token, QString diagnosticContextId,
                                         int candidateOrdinal, bool success);

    // Asks the backend to e-mail a sign-in code; nothing means it was sent.
    // No answer at all is a `network` failure: nothing says a code went out.
    QCoro::Task<std::optional<AuthError>> startEmailSignIn(QString email);
    QCoro::Task<AuthOutcome> verifyEmailCode(QString email, QString code, QString deviceId,
                                             QString deviceName, bool emailMarketing);
    QCoro::Task<AuthOutcome> signInWithGoogle(QString idToken, QString deviceId, QString deviceName,
                                              bool emailMarketing);
    QCoro::Task<AuthOutcome> signInWithApple(QString idToken, QString authorizationCode,
                                             QString deviceId, QString deviceName,
                                             bool emailMarketing);
    QCoro::Task<AuthOutcome> pollProvisioning(ProvisioningCapability capability);

    QCoro::Task<std::optional<DeviceList>> fetchDevices(QString token);
    QCoro::Task<bool> removeDevice(QString token, QString deviceId);
    QCoro::Task<void> logout(QString token);
    QCoro::Task<bool> deleteAccount(QString token);
    // The caller's public address as the backend sees it, asked through a
    // short-lived copy of this client that starts at the current sticky base.
    virtual QCoro::Task<std::optional<GeoInfo>>
    fetchGeo(platform::CancellationToken cancellation = {});

    struct ExitLocationsAnswer {
        int status = -1;
        std::optional<ExitLocations> locations;
        std::optional<double> retryAfter;

        bool operator==(const ExitLocationsAnswer&) const = default;
    };
    QCoro::Task<ExitLocationsAnswer> fetchExitLocations(QString token, QString selected,
                                                        QString lang);

private:
    QNetworkRequest buildRequest(const QUrl& base, const QString& path, const QueryItems& query,
                                 bool hasBody, const std::optional<QString>& token,
                                 const HeaderFields& headers) const;
    QCoro::Task<AuthOutcome> signIn(QString path, QJsonObject body, QString authMethod,
                                    QString deviceId);

    const QList<QUrl> bases_;
    int active_ = 0;
    QPointer<QNetworkAccessManager> session_;
    const bool ownSession_;
    platform::Clock& clock_;
};

} // namespace tovani::kit
