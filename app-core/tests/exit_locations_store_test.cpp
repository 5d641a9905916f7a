/*
 * Checks when ExitLocationsStore asks its backend, how long it trusts a list, how it backs off
 * after a failure, and which answers it drops. Timing tests drive it through Harness, which
 * records each request and leaves it suspended until the test answers, while a virtual clock moves
 * only when told to. The usual path is refresh, answer, advance the clock, then refresh again and
 * see whether another request was recorded. The last test swaps the recorded requests for a real
 * APIClient talking to a DevBackend, so headers, query and JSON are covered too.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <functional>
#include <vector>

#include "app-core/exit_locations_store.h"
#include "app-core/tests/started_task.h"
#include "dev/dev_backend.h"
#include "kit/api/api_client.h"
#include "platform/runtime/completion.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::app_core::ExitLocationsStore;
using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::kit::APIClient;
using tovani::kit::ExitCountry;
using tovani::kit::ExitLocations;
using tovani::platform::Completion;
using tovani::platform::Millis;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;
using tovani::testing::StartedTask;
using tovani::testing::startTask;
using Reply = APIClient::ExitLocationsAnswer;

namespace {

// The countries carry no city, and `ttl` is in seconds: with 60 the list is still fresh after
// 59'999 ms and stale at 60 s.
ExitLocations offered(const QStringList& codes, double ttl) {
    ExitLocations list;
    list.enabled = true;
    list.ttl = ttl;
    for (const QString& code : codes) {
        list.countries.append(ExitCountry{code, std::nullopt});
    }
    return list;
}

Reply ok(const ExitLocations& list) {
    return Reply{200, list, std::nullopt};
}

// What makes this a failure is the absent list, not the status: the tests also pass 200 and -1 and
// expect the same back-off. `retryAfter` is in seconds.
Reply failed(int status, std::optional<double> retryAfter = std::nullopt) {
    return Reply{status, std::nullopt, retryAfter};
}

// The parameter is taken by value so that the suspended coroutine owns its handle. A reference
// into `fetches` would dangle once a later request made the vector reallocate.
QCoro::Task<Reply> awaitReply(Completion<Reply> reply) {
    co_return co_await reply;
}

// A store whose backend answers only when the test says so, on a virtual clock.
class Harness {
public:
    struct Fetch {
        QString token;
        QString selected;
        Completion<Reply> reply;
    };

    Harness()
        : store(
              [this](QString token, QString selected) {
                  // The request is recorded before anything suspends, so refresh() can tell from
                  // the vector's size alone whether the store asked.
                  fetches.push_back({token, selected, {}});
                  return awaitReply(fetches.back().reply);
              },
              ExitLocationsStore::dateOf(clock)) {
        QObject::connect(&store, &ExitLocationsStore::valueChanged, [this] { ++valueChanges; });
        QObject::connect(&store, &ExitLocationsStore::loadingChanged, [this] { ++loadingChanges; });
    }
    // Lets every suspended refresh finish.
    ~Harness() {
        // The members are still alive in the destructor's body, so a refresh resumed here finds a
        // working store. Replies that a test already answered are completed a second time, which
        // complete() has to tolerate.
        for (auto& fetch : fetches) {
            fetch.reply.complete(Reply{});
        }
    }

    // Runs the refresh up to its first suspension and hands back the task, for tests that need to
    // see whether it is done.
    StartedTask<bool> start(const QString& token, const QString& selected, bool force = false) {
        return startTask(store.refresh(token, selected, force));
    }
    // True when the refresh asked the backend.
    bool refresh(const QString& token, const QString& selected, bool force = false) {
        const auto before = fetches.size();
        // The returned task is dropped on purpose: the refresh stays suspended and still takes the
        // reply given later through answer().
        start(token, selected, force);
        return fetches.size() > before;
    }
    // Reaches the newest request only and needs at least one. To answer an older one, keep a copy
    // of its Fetch before the next request is made.
    void answer(const Reply& reply) { fetches.back().reply.complete(reply); }
    // A refresh that must ask the backend, answered at once with `reply`.
    void load(const QString& token, const QString& selected, const Reply& reply,
              bool force = false) {
        // A failed ASSERT leaves load() but not the calling test. It skips answer(), which would
        // otherwise complete the reply of an earlier request.
        ASSERT_TRUE(refresh(token, selected, force));
        answer(reply);
    }

    // The order matters: the store uses `clock` and `fetches`, so it must be declared after them
    // to be built later and destroyed first.
    VirtualClock clock;
    std::vector<Fetch> fetches;
    ExitLocationsStore store;
    int valueChanges = 0;
    int loadingChanges = 0;
};

TEST(ExitLocationsStoreTest, StartsDisabledAndAnEmptyTokenResetsWithoutAsking) {
    Harness h;
    EXPECT_EQ(h.store.value(), ExitLocations::disabled());
    EXPECT_FALSE(h.store.loading());

    h.load("tok", "FR", ok(offered({"FR", "DE"}, 60)));
    EXPECT_EQ(h.store.value(), offered({"FR", "DE"}, 60));
    EXPECT_EQ(h.fetches[0].token, "tok");
    EXPECT_EQ(h.fetches[0].selected, "FR");

    EXPECT_FALSE(h.refresh("", "FR"));
    EXPECT_EQ(h.store.value(), ExitLocations::disabled());
    EXPECT_FALSE(h.store.loading());
    // The account is forgotten: the same token asks again although the list was fresh.
    EXPECT_TRUE(h.refresh("tok", "FR"));
}

TEST(ExitLocationsStoreTest, FetchesOnlyWhenStaleOrForcedAndNeverWhileBackingOff) {
    struct Case {
        const char* name;
        Reply first;
        Millis later;
        bool force;
        bool fetches;
    };
    const auto list = offered({"NL"}, 60);
    // Force overrides freshness but not a back-off: a forced refresh asks at 59'999 ms of a 60 s
    // list, yet stays silent at 29'999 ms of the default 30 s delay. Both limits are exclusive, so
    // at exactly 60 s or 30 s the store asks again.
    const std::vector<Case> cases{
        {"fresh", ok(list), 59'999ms, false, false},
        {"fresh, forced", ok(list), 59'999ms, true, true},
        {"stale at the time-to-live", ok(list), 60s, false, true},
        {"backing off", failed(503), 29'999ms, false, false},
        {"backing off, forced", failed(503), 29'999ms, true, false},
        {"back-off over", failed(503), 30s, false, true},
        {"200 without a list backs off", failed(200), 29'999ms, true, false},
        {"no answer backs off", failed(-1), 29'999ms, true, false},
    };
    for (const auto& c : cases) {
        Harness h;
        h.load("tok", "", c.first);
        h.clock.advance(c.later);
        EXPECT_EQ(h.refresh("tok", "", c.force), c.fetches) << c.name;
    }
}

TEST(ExitLocationsStoreTest, TimesCountFromTheAnswerNotTheRequest) {
    Harness h;
    // Asked at 0 s and answered at 10 s, the 60 s list lasts until 70 s: no request at 69 s, one
    // at 70 s. Counting from the request would already ask at 60 s.
    ASSERT_TRUE(h.refresh("tok", ""));
    h.clock.advance(10s);
    h.answer(ok(offered({"NL"}, 60)));
    h.clock.advance(59s);
    EXPECT_FALSE(h.refresh("tok", ""));
    h.clock.advance(1s);
    ASSERT_TRUE(h.refresh("tok", ""));

    // The second answer, a failure, comes at 80 s, so the back-off ends at 110 s: a forced refresh
    // is refused at 109 s and asks at 110 s.
    h.clock.advance(10s);
    h.answer(failed(500));
    h.clock.advance(29s);
    EXPECT_FALSE(h.refresh("tok", "", true));
    h.clock.advance(1s);
    EXPECT_TRUE(h.refresh("tok", "", true));
}

TEST(ExitLocationsStoreTest, RetryAfterIsClampedToOneToSixHundredSeconds) {
    struct Case {
        std::optional<double> retryAfter;
        Millis delay;
    };
    // No value means the default 30 s; 0 and 0.2 rise to 1 s, 900 falls to 600 s, and 45.5 keeps
    // its fraction as 45'500 ms.
    const std::vector<Case> cases{
        {std::nullopt, 30s}, {0, 1s},     {0.2, 1s},   {1, 1s},
        {45.5, 45'500ms},    {600, 600s}, {900, 600s},
    };
    for (const auto& c : cases) {
        Harness h;
        h.load("tok", "", failed(429, c.retryAfter));
        // Stopping 1 ms short and then stepping over the limit pins the delay exactly; a longer or
        // shorter one fails one of the two checks.
        h.clock.advance(c.delay - 1ms);
        EXPECT_FALSE(h.refresh("tok", "", true)) << c.retryAfter.value_or(-1);
        h.clock.advance(1ms);
        EXPECT_TRUE(h.refresh("tok", "", true)) << c.retryAfter.value_or(-1);
    }
}

TEST(ExitLocationsStoreTest, AFailureKeepsAStillFreshListAndDropsAnExpiredOne) {
    Harness h;
    // The 70 s are chosen to fit the steps below: failures at 10 s and 40 s find the list fresh,
    // and the one at 70 s meets its end. Each later load comes 30 s after the previous failure,
    // just as its back-off runs out.
    const auto list = offered({"FR"}, 70);
    h.load("tok", "", ok(list));
    EXPECT_EQ(h.valueChanges, 1);

    h.clock.advance(10s);
    h.load("tok", "", failed(500), true);
    EXPECT_EQ(h.store.value(), list);
    h.clock.advance(30s);
    h.load("tok", "", failed(200), true);
    EXPECT_EQ(h.store.value(), list);
    EXPECT_EQ(h.valueChanges, 1);

    // Exactly at the end of the time-to-live the list no longer counts as fresh.
    h.clock.advance(30s);
    h.load("tok", "", failed(-1), true);
    EXPECT_EQ(h.store.value(), ExitLocations::disabled());
    EXPECT_EQ(h.valueChanges, 2);
    EXPECT_FALSE(h.store.loading());
    // Four requests so far, each turning the flag on and off once.
    EXPECT_EQ(h.loadingChanges, 8);

    // The expired list is forgotten, so after the back-off an unforced refresh asks.
    h.clock.advance(30s);
    EXPECT_TRUE(h.refresh("tok", ""));
    h.answer(ok(list));
    EXPECT_EQ(h.store.value(), list);
    // The same list again is no change.
    h.clock.advance(70s);
    h.load("tok", "", ok(list));
    EXPECT_EQ(h.valueChanges, 3);
}

TEST(ExitLocationsStoreTest, ARefreshDuringAFetchReturnsAtOnce) {
    Harness h;
    auto first = h.start("tok", "FR");
    ASSERT_EQ(h.fetches.size(), 1u);
    EXPECT_TRUE(h.store.loading());
    EXPECT_FALSE(first.done());

    // Even a forced refresh does not start a second request while one is running; it finishes
    // without waiting for the first.
    auto second = h.start("tok", "FR", true);
    EXPECT_TRUE(second.done());
    EXPECT_EQ(h.fetches.size(), 1u);

    h.answer(ok(offered({"FR"}, 60)));
    EXPECT_TRUE(first.done());
    EXPECT_FALSE(h.store.loading());
    EXPECT_EQ(h.loadingChanges, 2);
}

TEST(ExitLocationsStoreTest, ALateAnswerIsDroppedAfterTheAccountOrSelectionChanged) {
    const auto early = offered({"FR"}, 60);
    // Differs from the other two lists in both code and time-to-live, so it would show if the
    // store took it.
    const auto late = offered({"XX"}, 600);
    const auto current = offered({"DE"}, 60);
    struct Case {
        const char* name;
        std::function<void(Harness&)> interfere;
        ExitLocations shown;
        // True where `interfere` started a newer request that is still unanswered when the late
        // answer arrives.
        bool loadingAfterDrop;
    };
    const std::vector<Case> cases{
        {"reset", [](Harness& h) { h.store.reset(); }, ExitLocations::disabled(), false},
        {"token change", [](Harness& h) { EXPECT_TRUE(h.refresh("tok2", "FR")); },
         ExitLocations::disabled(), true},
        // The old list stays visible, and the flag must not stay set.
        {"selection change", [](Harness& h) { EXPECT_FALSE(h.refresh("tok", "DE")); }, early,
         false},
        // A newer fetch owns the flag.
        {"selection change, then reset and a new fetch",
         [](Harness& h) {
             EXPECT_FALSE(h.refresh("tok", "DE"));
             h.store.reset();
             EXPECT_TRUE(h.refresh("tok", "DE"));
         },
         ExitLocations::disabled(), true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.load("tok", "FR", ok(early));
        // Brings the first list to its end, so that the unforced refresh below really asks and
        // leaves a request in flight.
        h.clock.advance(60s);
        ASSERT_TRUE(h.refresh("tok", "FR"));
        // Copied because `interfere` may add a request, after which back() is a different one. The
        // copy completes the same reply the store is waiting for.
        auto lateFetch = h.fetches.back();
        c.interfere(h);

        lateFetch.reply.complete(ok(late));
        EXPECT_EQ(h.store.value(), c.shown) << c.name;
        EXPECT_EQ(h.store.loading(), c.loadingAfterDrop) << c.name;

        // Neither the list nor its freshness came from the late answer: the
        // store still fetches for its current account and selection.
        if (h.store.loading()) {
            h.answer(ok(current));
        } else {
            // Not forced, so it would stay silent if the late answer had renewed the list's
            // freshness.
            EXPECT_TRUE(h.refresh("tok", "DE")) << c.name;
            EXPECT_EQ(h.fetches.back().selected, "DE") << c.name;
            h.answer(ok(current));
        }
        EXPECT_EQ(h.store.value(), current) << c.name;
        EXPECT_FALSE(h.store.loading()) << c.name;
    }
}

TEST(ExitLocationsStoreTest, LanguageCodeIsTheFirstPreferredLanguageOrEnglish) {
    struct Case {
        QStringList preferred;
        QString code;
    };
    // The cut is after two characters, not at the hyphen, so "fil-PH" gives "fi". Anything that
    // does not start with two ASCII letters gives "en", and only the first entry counts: {"x",
    // "fr"} does not fall through to "fr".
    const std::vector<Case> cases{
        {{"pt-BR", "en"}, "pt"},
        {{"DE"}, "de"},
        {{"fil-PH"}, "fi"},
        {{"zh-Hant-TW"}, "zh"},
        {{}, "en"},
        {{"e"}, "en"},
        {{""}, "en"},
        {{"C"}, "en"},
        {{"1a"}, "en"},
        {{" fr"}, "en"},
        {{"éa"}, "en"},
        {{"x", "fr"}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExitLocationsStore::languageCode(c.preferred), c.code)
            << c.preferred.join(',').toStdString();
    }
}

TEST(ExitLocationsStoreTest, TheLanguageIsTheAppsOwnNotTheUsers) {
    struct Case {
        QStringList userLanguages;
        QStringList preferred;
    };
    const std::vector<Case> cases{
        {{"de-DE", "fr-FR"}, {"en"}},
        {{"pt-BR", "en-GB"}, {"en"}},
        {{"en-US"}, {"en"}},
        {{}, {"en"}},
    };
    for (const auto& c : cases) {
        const QStringList preferred = ExitLocationsStore::preferredLocalizations(c.userLanguages);
        EXPECT_EQ(preferred, c.preferred) << c.userLanguages.join(',').toStdString();
        EXPECT_EQ(ExitLocationsStore::languageCode(preferred), "en");
    }
    EXPECT_EQ(ExitLocationsStore::languageCode(), "en");
}

TEST(ExitLocationsStoreTest, APreviewAnswersItsListOnTheRealClock) {
    const auto list = offered({"NL", "SE"}, 60);
    const auto store = ExitLocationsStore::preview(list);
    // The list is not there from the start; it appears only through a refresh, and that needs a
    // non-empty token, since an empty one resets the store.
    EXPECT_EQ(store->value(), ExitLocations::disabled());
    EXPECT_TRUE(runSync(store->refresh("any", "", false)));
    EXPECT_EQ(store->value(), list);
    EXPECT_FALSE(store->loading());
}

TEST(ExitLocationsStoreTest, AsksTheBackendWithTokenSelectionAndLanguage) {
    VirtualClock clock;
    DevBackend backend(clock);
    ASSERT_TRUE(backend.listen());
    // Client, backend and store share one virtual clock, so advancing it moves the store's
    // freshness and back-off as well.
    APIClient api({backend.baseUrl()}, nullptr, clock);
    int languageAsked = 0;
    // Without a `now` the store reads the client's clock.
    ExitLocationsStore store(api, [&languageAsked] {
        ++languageAsked;
        return QStringLiteral("pt");
    });
    backend.script("/api/locations",
                   Answer::json(200, QJsonDocument::fromJson(R"({"enabled":true,"ttl":120,
                                    "countries":[{"code":"nl","city":"Amsterdam"}]})")
                                         .object()));

    // This result is true for a fetched list, a fresh one, a failed request and a refused one
    // alike. Only the number of requests shows whether the backend was asked.
    ASSERT_TRUE(runSync(store.refresh("tok", "nl", false)));
    // The country code arrives as "nl" and is held in upper case; the selection is likewise sent
    // as "NL" in the query checked below.
    EXPECT_EQ(store.value(), (ExitLocations{true, {ExitCountry{"NL", "Amsterdam"}}, 120}));
    const auto requests = backend.requests("/api/locations");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_EQ(requests[0].query,
              (QList<std::pair<QString, QString>>{{"selected", "NL"}, {"lang", "pt"}}));
    EXPECT_EQ(languageAsked, 1);

    clock.advance(119s);
    ASSERT_TRUE(runSync(store.refresh("tok", "nl", false)));
    EXPECT_EQ(backend.requests("/api/locations").size(), 1);

    // The backend's Retry-After reaches the back-off.
    backend.script("/api/locations", Answer::empty(429, {{"Retry-After", "5"}}));
    // At 120 s the list is stale, so the second request goes out. Its 429 finds nothing fresh to
    // keep, which leaves the store disabled, and the 5 s delay refuses a forced refresh at 4 s and
    // allows it at 5 s.
    clock.advance(1s);
    ASSERT_TRUE(runSync(store.refresh("tok", "nl", false)));
    EXPECT_EQ(store.value(), ExitLocations::disabled());
    clock.advance(4s);
    ASSERT_TRUE(runSync(store.refresh("tok", "nl", true)));
    EXPECT_EQ(backend.requests("/api/locations").size(), 2);
    clock.advance(1s);
    ASSERT_TRUE(runSync(store.refresh("tok", "nl", true)));
    EXPECT_EQ(backend.requests("/api/locations").size(), 3);
    // One language lookup for each of the three requests; the two refreshes that did not ask made
    // none.
    EXPECT_EQ(languageAsked, 3);
}

} // namespace
