/*
 * Checks the rules a session applies to its own data: when the last good route may still be used,
 * which links to try next, how a snapshot changes links and limits, and how the session turns into
 * JSON and back. Time comes from a virtual clock that the tests set or advance, so ages are exact.
 * Freshness rests on two fields together, the time of receipt and the latest wall-clock time seen,
 * and the cases vary them separately. The JSON tests treat the two directions apart: times that
 * are not finite are refused on writing, wrong types on reading.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kit/api/answers/auth_result.h"
#include "kit/account/session.h"
#include "platform/testing/virtual_clock.h"

namespace tovani::kit {
namespace {

using namespace std::chrono_literals;

// In seconds, like the clock and the session's times.
constexpr double kDay = 86400;

class SessionTest : public ::testing::Test {
protected:
    platform::VirtualClock clock;

    double now() const { return clock.secondsSince1970(); }
    // The clock takes a date in whole milliseconds, and the cast cuts off anything finer: 1.2345 s
    // becomes 1234 ms.
    void setNow(double seconds) {
        clock.setDate(QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000), Qt::UTC));
    }
    // A maxSeen of 0 lies before the receipt time in the cases that use it, so the age then
    // depends on the clock alone.
    static Session withLink(double receivedAt, double maxSeen = 0) {
        Session session(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("email"));
        session.configLink = QStringLiteral("vless://a");
        session.lastGoodReceivedAt = receivedAt;
        session.lastGoodMaxWallClockSeen = maxSeen;
        return session;
    }
};

TEST_F(SessionTest, ASignInSessionHasNoUsableRouteUntilASnapshotIsApplied) {
    const AuthResult auth{QStringLiteral("tok"),
                          QStringLiteral("vless://first"),
                          QStringLiteral("acct"),
                          QStringLiteral("a@b.c"),
                          true,
                          true,
                          3};
    Session session(auth, QStringLiteral("google"));
    EXPECT_EQ(session.token, QStringLiteral("tok"));
    EXPECT_EQ(session.accountId, QStringLiteral("acct"));
    EXPECT_EQ(session.authMethod, QStringLiteral("google"));
    EXPECT_EQ(session.email, QStringLiteral("a@b.c"));
    // The one link from sign-in becomes both the current link and the only candidate.
    EXPECT_EQ(session.configLink, QStringLiteral("vless://first"));
    EXPECT_EQ(session.configCandidates, QStringList{QStringLiteral("vless://first")});
    EXPECT_TRUE(session.deviceBlocked);
    EXPECT_EQ(session.deviceLimit, 3);
    // A link is present, but signing in does not count as receiving a good route; that takes an
    // applied snapshot.
    EXPECT_FALSE(session.lastGoodUsable(clock));

    // This snapshot brings no links of its own. Applying it still renews the link the session
    // already holds.
    session.apply(SubSnapshot{200, std::nullopt, {}, std::nullopt, {}, {}, {}}, std::nullopt,
                  clock);
    EXPECT_TRUE(session.lastGoodUsable(clock));
}

TEST_F(SessionTest, ARouteIsUsableForLessThanADayOfTheLatestTimeSeen) {
    const double t = now();
    // The age runs from receipt to the later of the clock and the latest time seen, and must be at
    // least 0 and below 86400 s. With the clock turned back, receipt at t - 3600 and a latest time
    // of t + 82800 give exactly 86400, which is too old, while a latest time of t + 3600 gives
    // 7200, which is usable. Receipt at t + 1 gives -1 and is refused.
    const struct {
        const char* name;
        Session session;
        bool usable;
    } cases[] = {
        {"just received", withLink(t), true},
        {"86399 s old", withLink(t - 86399), true},
        {"86400 s old", withLink(t - kDay), false},
        {"never received", withLink(0), false},
        {"received in the future", withLink(t + 1), false},
        {"clock turned back past a day after receipt", withLink(t - 3600, t + kDay - 3600), false},
        {"clock turned back within the day", withLink(t - 3600, t + 3600), true},
        {"no link",
         [&] {
             // Freshly received, so the missing link alone makes this route unusable.
             auto s = withLink(t);
             s.configLink.reset();
             return s;
         }(),
         false},
        {"empty link",
         [&] {
             auto s = withLink(t);
             // The optional holds a value here, but an empty one, which must count as no link.
             s.configLink = QString();
             return s;
         }(),
         false},
        {"received time not a number", withLink(std::nan("")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.session.lastGoodUsable(clock), c.usable) << c.name;
    }
}

TEST_F(SessionTest, TurningTheClockBackTwoDaysKeepsAnOldRouteUnusable) {
    // Received 25 hours ago, one hour past the limit. Noting the wall clock stores the present
    // time in the session before the clock is moved.
    auto session = withLink(now() - 25 * 3600);
    session.noteWallClock(clock);
    EXPECT_FALSE(session.lastGoodUsable(clock));
    // The clock now stands 23 hours before the receipt. The stored latest time still puts the age
    // at 25 hours, so going back does not revive the route.
    setNow(now() - 2 * kDay);
    session.noteWallClock(clock);
    EXPECT_FALSE(session.lastGoodUsable(clock));
    // The second noteWallClock() ran with the earlier time and must not have lowered the stored
    // one: the field only moves forward.
    EXPECT_GT(session.lastGoodMaxWallClockSeen, now());
}

TEST_F(SessionTest, FailoverCandidatesRotatePastTheLinkInUse) {
    Session session(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("email"));
    session.configLink = QStringLiteral("A");
    // Dropping the empty entry and the repeated A leaves A, B, C. The result starts after the
    // given link, wraps round and leaves that link out, so B gives C, A. A link not in the list,
    // such as X, gives the whole list in its order.
    session.configCandidates = {"A", "B", "", "A", "C"};
    const struct {
        const char* after;
        QStringList result;
    } cases[] = {
        {"B", {"C", "A"}},
        {"A", {"B", "C"}},
        {"C", {"A", "B"}},
        {"X", {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session.failoverCandidates(QString::fromLatin1(c.after)), c.result) << c.after;
    }

    // This list comes down to A alone, and a single link offers no failover. That holds even for
    // X, which does not yield A.
    session.configCandidates = {"A", "", "A"};
    EXPECT_TRUE(session.failoverCandidates(QStringLiteral("A")).isEmpty());
    EXPECT_TRUE(session.failoverCandidates(QStringLiteral("X")).isEmpty());
}

TEST_F(SessionTest, ApplyTakesTheSnapshotsLinksAndLimit) {
    Session session(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("email"));
    session.configLink = QStringLiteral("A");
    session.configCandidates = {"OLD"};
    session.deviceBlocked = true;
    session.deviceLimit = 4;

    // Neither a config nor a limit is given. The current link A therefore stays and is put in
    // front of the new candidates, OLD is dropped because the list is replaced, and the limit of 4
    // is kept.
    SubSnapshot snapshot{200, std::nullopt, {"B", "C"}, std::nullopt, {}, {}, {}};
    session.apply(snapshot, std::nullopt, clock);
    EXPECT_EQ(session.configLink, QStringLiteral("A"));
    EXPECT_EQ(session.configCandidates, (QStringList{"A", "B", "C"}));
    EXPECT_EQ(session.lastGoodReceivedAt, now());
    EXPECT_EQ(session.lastGoodMaxWallClockSeen, now());
    EXPECT_FALSE(session.deviceBlocked);
    EXPECT_EQ(session.deviceLimit, 4);

    // Moves the clock so that the receipt time checked below has to come from the second apply().
    clock.advance(10s);
    // C is already in the list of B, C, so it moves to the front instead of appearing twice. A is
    // gone, since the previous link is not carried over once the snapshot names one.
    snapshot.config = QStringLiteral("C");
    snapshot.limit = 2;
    session.apply(snapshot, std::nullopt, clock);
    EXPECT_EQ(session.configLink, QStringLiteral("C"));
    EXPECT_EQ(session.configCandidates, (QStringList{"C", "B"}));
    EXPECT_EQ(session.deviceLimit, 2);
    EXPECT_EQ(session.lastGoodReceivedAt, now());

    // The link passed as the second argument wins over the snapshot's config C, which stays on as
    // a candidate.
    session.apply(snapshot, QStringLiteral("B"), clock);
    EXPECT_EQ(session.configLink, QStringLiteral("B"));
    EXPECT_EQ(session.configCandidates, (QStringList{"B", "C"}));
}

TEST(SessionJsonTest, TheItemReadsBackEqual) {
    Session session(QStringLiteral("tok\u00e9n"), QStringLiteral("acct"), QStringLiteral("email"));
    session.email = QStringLiteral("a@b.c");
    // The quotes check escaping, as the accented letter in the token checks encoding.
    session.configLink = QStringLiteral("vless://a?x=\"y\"");
    session.configCandidates = {"vless://a?x=\"y\"", "vless://b"};
    session.lastGoodReceivedAt = 1'800'000'000.123;
    session.lastGoodMaxWallClockSeen = 1'800'000'100.5;
    session.deviceBlocked = true;
    // This is 2^53 + 1, which a double cannot hold: a limit passed through one would come back as
    // 9007199254740992.
    session.deviceLimit = 9'007'199'254'740'993;
    const auto json = session.toJson();
    ASSERT_TRUE(json);
    EXPECT_EQ(Session::fromJson(*json), session);

    // Optional fields that are unset must be left out of the JSON altogether, and their absence
    // must read back as unset.
    const Session bare(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("google"));
    EXPECT_EQ(Session::fromJson(*bare.toJson()), bare);
    EXPECT_FALSE(bare.toJson()->contains("email"));
    EXPECT_FALSE(bare.toJson()->contains("configLink"));
}

TEST(SessionJsonTest, ATimeJsonCannotCarryIsRefused) {
    // JSON has no form for NaN or the infinities. The whole item is refused; writing null or 0
    // instead would change the session unnoticed.
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        Session session(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("email"));
        session.lastGoodMaxWallClockSeen = bad;
        EXPECT_EQ(session.toJson(), std::nullopt);
    }
}

TEST(SessionJsonTest, ReadingIsStrict) {
    // Holds the required keys except deviceBlocked and deviceLimit, and no braces, so that item()
    // can append these two in varying forms. The appended text has to begin with a comma.
    const QByteArray base =
        R"("token":"t","accountId":"a","authMethod":"email","configCandidates":["x"],"lastGoodReceivedAt":1.5,"lastGoodMaxWallClockSeen":2)";
    const auto item = [&](const char* more) {
        return "{" + base + more + "}";
    };
    // Unknown keys are ignored and a null e-mail counts as absent, but a required key must be
    // there with its exact type. The limit has to be a whole number in range: 3.0 reads as 3,
    // while 1.5, 1e300 and the text "3" are refused. One wrong candidate refuses the whole item.
    const struct {
        const char* name;
        QByteArray json;
        bool readable;
    } cases[] = {
        {"complete", item(R"(,"deviceBlocked":false,"deviceLimit":3)"), true},
        {"unknown key", item(R"(,"deviceBlocked":false,"deviceLimit":3,"extra":{})"), true},
        {"integral double limit", item(R"(,"deviceBlocked":false,"deviceLimit":3.0)"), true},
        {"null e-mail", item(R"(,"deviceBlocked":false,"deviceLimit":3,"email":null)"), true},
        {"no limit", item(R"(,"deviceBlocked":false)"), false},
        {"null limit", item(R"(,"deviceBlocked":false,"deviceLimit":null)"), false},
        {"fraction limit", item(R"(,"deviceBlocked":false,"deviceLimit":1.5)"), false},
        {"huge limit", item(R"(,"deviceBlocked":false,"deviceLimit":1e300)"), false},
        {"limit as text", item(R"(,"deviceBlocked":false,"deviceLimit":"3")"), false},
        {"number for blocked", item(R"(,"deviceBlocked":0,"deviceLimit":3)"), false},
        {"number e-mail", item(R"(,"deviceBlocked":false,"deviceLimit":3,"email":5)"), false},
        {"number in candidates",
         R"({"token":"t","accountId":"a","authMethod":"email","configCandidates":["x",1],"lastGoodReceivedAt":0,"lastGoodMaxWallClockSeen":0,"deviceBlocked":false,"deviceLimit":1})",
         false},
        {"time as text",
         R"({"token":"t","accountId":"a","authMethod":"email","configCandidates":[],"lastGoodReceivedAt":"0","lastGoodMaxWallClockSeen":0,"deviceBlocked":false,"deviceLimit":1})",
         false},
        {"number token",
         R"({"token":1,"accountId":"a","authMethod":"email","configCandidates":[],"lastGoodReceivedAt":0,"lastGoodMaxWallClockSeen":0,"deviceBlocked":false,"deviceLimit":1})",
         false},
        {"array", "[]", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Session::fromJson(c.json).has_value(), c.readable) << c.name;
    }
    // The table checks only whether an item can be read; this checks the values. Both optional
    // fields are missing from the text and must be unset, not empty.
    const auto read = Session::fromJson(item(R"(,"deviceBlocked":true,"deviceLimit":3.0)"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->email, std::nullopt);
    EXPECT_EQ(read->configLink, std::nullopt);
    EXPECT_EQ(read->lastGoodReceivedAt, 1.5);
    EXPECT_EQ(read->deviceLimit, 3);
}

} // namespace
} // namespace tovani::kit
