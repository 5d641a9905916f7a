/*
 * Keeps the list of exit countries current for one account and one selected country. refresh()
 * passes a request through its guards in order (account, selection, fetch in flight, back-off,
 * freshness), awaits the fetch, and publishes either the new list or the result of a failure. As
 * the account or selection may change during the wait, generation_, token_ and selected_ are
 * compared afterwards to decide whether the answer still belongs here. State shown to observers
 * goes through publish(), and the language helpers choose the code sent with a request.
 */
#include "app-core/exit_locations_store.h"

#include <QLocale>
#include <QPointer>
#include <QRegularExpression>

#include <cmath>

#include "platform/runtime/real_clock.h"

namespace tovani::app_core {

using kit::APIClient;
using kit::ExitLocations;
using Answer = APIClient::ExitLocationsAnswer;

namespace {

qint64 millis(double seconds) {
    return std::llround(seconds * 1000);
}

// The parameters are taken by value so that they live in the coroutine's frame, since the caller's
// lambda has returned by the time the answer arrives. If the client is already gone, a default
// Answer takes the place of a call.
QCoro::Task<Answer> askBackend(QPointer<APIClient> api, QString token, QString selected,
                               QString lang) {
    if (!api) {
        co_return Answer{};
    }
    co_return co_await api->fetchExitLocations(std::move(token), std::move(selected),
                                               std::move(lang));
}

QCoro::Task<Answer> answerWith(ExitLocations value) {
    co_return Answer{200, std::move(value), std::nullopt};
}

ExitLocationsStore::Fetch fetchThrough(APIClient& api, std::function<QString()> language) {
    if (!language) {
        language = [] {
            return ExitLocationsStore::languageCode();
        };
    }
    return [api = QPointer<APIClient>(&api), language = std::move(language)](QString token,
                                                                             QString selected) {
        return askBackend(api, std::move(token), std::move(selected), language());
    };
}

// How long to wait after a failed fetch.
qint64 retryDelayMillis(std::optional<double> retryAfter) {
    using seconds = std::chrono::duration<double>;
    if (!retryAfter) {
        return std::chrono::milliseconds(ExitLocationsStore::defaultRetryDelay).count();
    }
    // fmax/fmin rather than std::clamp, so that a NaN lands on a bound.
    const double clamped =
        std::fmin(std::fmax(*retryAfter, seconds(ExitLocationsStore::minRetryDelay).count()),
                  seconds(ExitLocationsStore::maxRetryDelay).count());
    // A Retry-After of 0.2 s becomes 1000 ms and one of 3600 s becomes 600000 ms. For a NaN, fmax
    // returns the lower bound, which also gives 1000 ms.
    return millis(clamped);
}

} // namespace

ExitLocationsStore::ExitLocationsStore(APIClient& api, std::function<QString()> language, Now now,
                                       QObject* parent)
    : ExitLocationsStore(fetchThrough(api, std::move(language)),
                         now ? std::move(now) : dateOf(api.clock()), parent) {}

ExitLocationsStore::ExitLocationsStore(Fetch fetch, Now now, QObject* parent)
    : QObject(parent), fetch_(std::move(fetch)),
      now_(now ? std::move(now) : dateOf(platform::RealClock::shared())) {}

std::unique_ptr<ExitLocationsStore> ExitLocationsStore::preview(ExitLocations value) {
    return std::make_unique<ExitLocationsStore>(
        [value = std::move(value)](QString, QString) { return answerWith(value); }, Now{});
}

ExitLocationsStore::Now ExitLocationsStore::dateOf(platform::Clock& clock) {
    // Only a reference is captured, so the clock must outlive the returned function.
    return [&clock] {
        return clock.date();
    };
}

QCoro::Task<void> ExitLocationsStore::refresh(QString token, QString selected, bool force) {
    if (token.isEmpty()) {
        reset();
        co_return;
    }
    if (token != token_) {
        reset();
        token_ = token;
    }
    // A new selection keeps the list on show but clears both times, so neither freshness nor a
    // back-off earned by the old selection holds up its fetch. A new account, by contrast, drops
    // the list as well.
    if (selected != selected_) {
        selected_ = selected;
        freshUntil_.reset();
        retryAt_.reset();
    }
    const QDateTime t0 = now_();
    // The selection is stored before this test, so a fetch in flight for the old one finds the
    // difference and drops its answer. After a change of account the test passes, because reset()
    // has cleared the flag.
    if (loading_) {
        co_return;
    }
    if (retryAt_ && t0 < *retryAt_) {
        co_return;
    }
    if (!force && freshUntil_ && t0 < *freshUntil_) {
        co_return;
    }
    // The generation moves before observers hear of the fetch, so a reset
    // they make in between drops its answer.
    const qint64 generation = ++generation_;
    publish(value_, true);

    QPointer<ExitLocationsStore> self(this);
    const Answer answer = co_await fetch_(token, selected);
    if (!self) {
        co_return;
    }
    if (generation_ != generation || token_ != token || selected_ != selected) {
        // Only the selection changed: no newer fetch owns the flag, and
        // leaving it set would block every later fetch.
        if (generation_ == generation) {
            publish(value_, false);
        }
        co_return;
    }

    // The time is read again because the fetch may have been slow: the lifetime counts from the
    // answer, so a ttl of 300 s ends 300000 ms after t1.
    const QDateTime t1 = now_();
    if (answer.status == 200 && answer.locations) {
        freshUntil_ = t1.addMSecs(millis(answer.locations->ttl));
        retryAt_.reset();
        publish(*answer.locations, false);
        co_return;
    }
    retryAt_ = t1.addMSecs(retryDelayMillis(answer.retryAfter));
    // A failed forced refresh does not take away a list that is still fresh: with 60 s of its
    // lifetime left it stays on show, and only the retry time is set. An expired list is replaced
    // by the disabled one.
    if (freshUntil_ && t1 < *freshUntil_) {
        publish(value_, false);
    } else {
        freshUntil_.reset();
        publish(ExitLocations::disabled(), false);
    }
}

void ExitLocationsStore::reset() {
    ++generation_;
    token_.clear();
    selected_.clear();
    freshUntil_.reset();
    retryAt_.reset();
    publish(ExitLocations::disabled(), false);
}

// The backend is asked in the language the app itself shows, not in any
// language the user prefers.
QString ExitLocationsStore::languageCode() {
    return languageCode(preferredLocalizations(QLocale::system().uiLanguages()));
}

QStringList ExitLocationsStore::preferredLocalizations(const QStringList& userLanguages) {
    // The development localisation first.
    static const QStringList shipped{QStringLiteral("en")};
    QStringList preferred;
    for (const QString& language : userLanguages) {
        // The region is dropped before comparing: "en-GB" becomes "en_GB" and then "en", which is
        // shipped, while "de-DE" becomes "de" and is passed over. Several English variants yield
        // one entry.
        const QString base = QLocale(language).name().section(u'_', 0, 0);
        if (shipped.contains(base) && !preferred.contains(base)) {
            preferred.append(base);
        }
    }
    return preferred.isEmpty() ? QStringList{shipped.first()} : preferred;
}

QString ExitLocationsStore::languageCode(const QStringList& preferred) {
    static const QString fallback = QStringLiteral("en");
    if (preferred.isEmpty()) {
        return fallback;
    }
    static const QRegularExpression code(QRegularExpression::anchoredPattern(u"[a-z]{2,3}"));
    // "EN-gb" is cut to "EN" and lower-cased to "en"; an entry starting with a digit fails the
    // pattern and gives the fallback.
    const QString candidate = preferred.first().left(2).toLower();
    return code.match(candidate).hasMatch() ? candidate : fallback;
}

void ExitLocationsStore::publish(const ExitLocations& value, bool loading) {
    const bool valueDiffers = value_ != value;
    const bool loadingDiffers = loading_ != loading;
    // Both members are set before either signal, so a slot for loadingChanged() that reads value()
    // already sees the new list. The differences are taken first, as they could not be told
    // afterwards.
    value_ = value;
    loading_ = loading;
    if (loadingDiffers) {
        emit loadingChanged();
    }
    if (valueDiffers) {
        emit valueChanged();
    }
}

} // namespace tovani::app_core
