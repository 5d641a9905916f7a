#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kit/api/api_client.h"
#include "kit/api/answers/exit_locations.h"
#include "platform/runtime/clock.h"

namespace tovani::app_core {

// The exit countries the backend offers to a signed-in account, kept for a
// location picker: fetched for an account token and the selected exit
// country, kept for the list's time-to-live, backed off after failures, and
// the disabled list when nothing fresh is at hand. Lives on the main thread.
class ExitLocationsStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tovani::kit::ExitLocations value READ value NOTIFY valueChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
public:
    // Asks the backend for the list; never fails.
    using Fetch = std::function<QCoro::Task<kit::APIClient::ExitLocationsAnswer>(QString token,
                                                                                 QString selected)>;
    using Now = std::function<QDateTime()>;

    // Back-off after a failure whose answer named no Retry-After.
    static constexpr std::chrono::seconds defaultRetryDelay{30};
    // Bounds of an honoured Retry-After.
    static constexpr std::chrono::seconds minRetryDelay{1};
    static constexpr std::chrono::seconds maxRetryDelay{600};

    // Fetches through `api` (which must outlive the store), asking `language`
    // for the backend's language code at each fetch. An empty `language` is
    // languageCode(); an empty `now` reads the client's clock.
    explicit ExitLocationsStore(kit::APIClient& api, std::function<QString()> language = {},
                                Now now = {}, QObject* parent = nullptr);
    // An empty `now` reads the real clock.
    ExitLocationsStore(Fetch fetch, Now now, QObject* parent = nullptr);

    // A store whose every fetch answers 200 with `value`, on the real clock.
    static std::unique_ptr<ExitLocationsStore> preview(kit::ExitLocations value);

    // The current time of `clock`, as a Now.
    static Now dateOf(platform::Clock& clock);

    const kit::ExitLocations& value() const { return value_; }
    bool loading() const { return loading_; }

    // Brings value() up to date for `token` and `selected`. An empty token
    // resets the store. `force` skips the freshness test, never the back-off.
    // At most one fetch is in flight; a refresh meanwhile returns at once.
    QCoro::Task<void> refresh(QString token, QString selected, bool force);
    // Forgets the list, the account and both times; an answer in flight is dropped.
    void reset();

    // The language code for the backend, from the app's own preferred localisations.
    static QString languageCode();
    // The localisations the app ships, in the order of `userLanguages` (most
    // preferred first); the development localisation, English, when the user
    // prefers none of them.
    static QStringList preferredLocalizations(const QStringList& userLanguages);
    // The first two characters of the first entry, lower-cased, when they
    // are two ASCII letters; "en" otherwise.
    static QString languageCode(const QStringList& preferred);

signals:
    void valueChanged();
    void loadingChanged();

private:
    // Sets both observed properties, then notifies those that changed.
    void publish(const kit::ExitLocations& value, bool loading);

    kit::ExitLocations value_ = kit::ExitLocations::disabled();
    bool loading_ = false;
    Fetch fetch_;
    Now now_;
    QString token_;
    QString selected_;
    std::optional<QDateTime> freshUntil_;
    std::optional<QDateTime> retryAt_;
    qint64 generation_ = 0;
};

} // namespace tovani::app_core
