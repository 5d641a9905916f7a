/*
 * Holds the in-memory keychain and the secret-service one to the same expectations through the
 * KeychainBackend interface. Most of the behaviour is written as tables of steps that run()
 * executes in order on one backend_, so a step depends on the items left by those before it. The
 * query helpers note each service and account they build, and TearDown removes those items, which
 * matters for a keyring that outlives the test. A last test covers the faults that can be injected
 * into the in-memory keychain.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include <memory>
#include <set>
#include <vector>

#include "platform/testing/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/tests/keychain_test_support.h"

using namespace tovani::platform;
namespace status = tovani::platform::keychain_status;

namespace {

// The values index the names in operator<<, so both lists must keep the same order and length.
enum class Op { add, update, remove, copy, exists };

// One call and its expected answer. A null group is "no group" for add and
// "any group" for matching.
struct Step {
    Op op;
    const char* account;
    const char* group;
    // add, update: the data written; copy: the data expected.
    QByteArray data;
    // The status the call must return; for copy, data and foundGroup are compared only when it is
    // success.
    int status;
    // copy: the group of the item found (null: an item without a group).
    const char* foundGroup = nullptr;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Keeps null apart from an empty string: null becomes nullopt, while "" would become a group with
// an empty name.
std::optional<QString> groupOf(const char* group) {
    return group ? std::optional<QString>(QString::fromLatin1(group)) : std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Op op) {
    constexpr const char* names[] = {"add", "update", "remove", "copy", "exists"};
    return out << names[static_cast<int>(op)];
}

// The test parameter: secretService picks the backend in SetUp, and name ends up in the test's
// name.
struct BackendKind {
    const char* name;
    bool secretService;
};

// googletest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const BackendKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The same behaviour is required of every backend; each test uses its own
// service name, as secret-service tests running in parallel share one keyring.
class KeychainBackendTest : public ::testing::TestWithParam<BackendKind> {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies use backend_
    // without checking it.
    void SetUp() override {
        service_ = QStringLiteral("org.tovani.test.") + QUuid::createUuid().toString(QUuid::Id128);
        if (!GetParam().secretService) {
            backend_ = std::make_unique<MemoryKeychain>();
            return;
        }
        // Asked before the backend is built, so that a skipped run makes no keychain call.
        if (!tovani::testing::secretServiceTestsEnabled()) {
            GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
        }
        backend_ = std::make_unique<SecretServiceKeychain>();
        // The service name is new, so a working secret service can only answer itemNotFound. Any
        // other status ends the set-up here instead of failing again in every later step.
        ASSERT_EQ(backend_->copyMatching(query("probe", nullptr), nullptr), status::itemNotFound)
            << "the secret service of scripts/with-keyring.sh does not answer";
    }

    void TearDown() override {
        // googletest calls TearDown after a skip too, and then there is no backend to clean up.
        if (!backend_) {
            return;
        }
        for (const auto& [service, account] : used_) {
            // Without a group the query matches items of any group, so one call for each pair is
            // enough. The status is ignored, since a pair that was only searched for leaves
            // nothing to remove.
            backend_->remove({service, account, std::nullopt});
        }
    }

    KeychainQuery query(const char* account, const char* group) {
        return queryIn(service_, account, group);
    }

    // Records the pair before the query is used, so that the item is removed even when an
    // assertion ends the test early. Build queries here or through query(); an item added with a
    // query made by hand would stay in the keyring.
    KeychainQuery queryIn(const QString& service, const char* account, const char* group) {
        used_.emplace(service, QString::fromLatin1(account));
        return {service, QString::fromLatin1(account), groupOf(group)};
    }

    void run(const Step& step) {
        SCOPED_TRACE(::testing::Message() << step.op << " " << step.account << " in "
                                          << (step.group ? step.group : "(none/any)"));
        const KeychainQuery itemQuery = query(step.account, step.group);
        switch (step.op) {
        case Op::add:
            EXPECT_EQ(backend_->add(itemQuery, step.data), step.status);
            break;
        case Op::update:
            EXPECT_EQ(backend_->update(itemQuery, step.data), step.status);
            break;
        case Op::remove:
            EXPECT_EQ(backend_->remove(itemQuery), step.status);
            break;
        // A null result pointer asks for the status alone.
        case Op::exists:
            EXPECT_EQ(backend_->copyMatching(itemQuery, nullptr), step.status);
            break;
        case Op::copy: {
            KeychainItem item;
            // A wrong status returns from run() only: the item is not compared, and the caller
            // goes on with the next step.
            ASSERT_EQ(backend_->copyMatching(itemQuery, &item), step.status);
            if (step.status == status::success) {
                EXPECT_EQ(item.data, step.data);
                EXPECT_EQ(item.accessGroup, groupOf(step.foundGroup));
            }
            break;
        }
        }
    }

    std::unique_ptr<KeychainBackend> backend_;
    QString service_;
    // Keeps the service beside the account because Scenarios replaces service_ on its way; the
    // last service name alone would not lead back to the earlier items. A pair is held once,
    // however many groups it was used with.
    std::set<std::pair<QString, QString>> used_;
};

constexpr int ok = status::success;
constexpr int notFound = status::itemNotFound;
constexpr int duplicate = status::duplicateItem;

} // namespace

// In the update scenario, for example, g1 holds "one" and g2 holds "two". Updating g1 gives "uno"
// and leaves "two" alone; the update without a group then sets both to "all".
TEST_P(KeychainBackendTest, Scenarios) {
    // No step copies without a group while the account has several items, as these tables set no
    // rule for which one is returned. Data with a zero byte needs QByteArray with an explicit
    // length: made from the literal alone, it would end before the leading \x00 and be empty.
    const std::vector<Scenario> scenarios{
        {"an item is found in its group and by any group",
         {
             {Op::add, "a", "g1", "one", ok},
             {Op::copy, "a", "g1", "one", ok, "g1"},
             {Op::copy, "a", nullptr, "one", ok, "g1"},
             {Op::copy, "a", "g2", {}, notFound},
             {Op::exists, "a", "g1", {}, ok},
             {Op::exists, "a", "g2", {}, notFound},
             {Op::copy, "b", nullptr, {}, notFound},
         }},
        {"an item without a group is found only by any-group matching",
         {
             {Op::add, "a", nullptr, "solo", ok},
             {Op::copy, "a", nullptr, "solo", ok, nullptr},
             {Op::copy, "a", "g1", {}, notFound},
             {Op::add, "a", "g1", "grouped", ok},
             {Op::copy, "a", "g1", "grouped", ok, "g1"},
             {Op::remove, "a", "g1", {}, ok},
             {Op::copy, "a", nullptr, "solo", ok, nullptr},
         }},
        {"a duplicate has the same service, account and group",
         {
             {Op::add, "a", "g1", "first", ok},
             {Op::add, "a", "g1", "second", duplicate},
             {Op::copy, "a", "g1", "first", ok, "g1"},
             {Op::add, "a", nullptr, "x", ok},
             {Op::add, "a", nullptr, "y", duplicate},
             {Op::add, "a", "g2", "z", ok},
             {Op::copy, "a", "g2", "z", ok, "g2"},
         }},
        {"update changes the data of the matching items only",
         {
             {Op::update, "a", "g1", "new", notFound},
             {Op::update, "a", nullptr, "new", notFound},
             {Op::add, "a", "g1", "one", ok},
             {Op::add, "a", "g2", "two", ok},
             {Op::update, "a", "g1", "uno", ok},
             {Op::copy, "a", "g1", "uno", ok, "g1"},
             {Op::copy, "a", "g2", "two", ok, "g2"},
             {Op::update, "a", nullptr, "all", ok},
             {Op::copy, "a", "g1", "all", ok, "g1"},
             {Op::copy, "a", "g2", "all", ok, "g2"},
         }},
        {"remove deletes the matching items only",
         {
             {Op::add, "a", "g1", "one", ok},
             {Op::add, "a", "g2", "two", ok},
             {Op::add, "a", nullptr, "none", ok},
             {Op::add, "b", "g1", "other", ok},
             {Op::remove, "a", "g1", {}, ok},
             {Op::copy, "a", "g1", {}, notFound},
             {Op::copy, "a", "g2", "two", ok, "g2"},
             {Op::remove, "a", nullptr, {}, ok},
             {Op::copy, "a", nullptr, {}, notFound},
             {Op::copy, "b", "g1", "other", ok, "g1"},
             {Op::remove, "a", nullptr, {}, notFound},
             {Op::remove, "a", "g1", {}, notFound},
         }},
        {"data is kept byte for byte",
         {
             {Op::add, "a", nullptr, QByteArray("\x00\xff\x01\n\xc3(", 6), ok},
             {Op::copy, "a", nullptr, QByteArray("\x00\xff\x01\n\xc3(", 6), ok, nullptr},
             {Op::update, "a", nullptr, QByteArray(), ok},
             {Op::copy, "a", nullptr, QByteArray(), ok, nullptr},
         }},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new service gives each scenario an empty start on the same backend, so that account
        // "a" can be used again.
        service_ = QStringLiteral("org.tovani.test.") + QUuid::createUuid().toString(QUuid::Id128);
        for (const auto& step : scenario.steps) {
            run(step);
        }
    }
}

// Each of the other queries differs from the stored item in one character of the service or
// account: one more, one less or another case. They name no group, so the group cannot be the
// reason that nothing matches.
TEST_P(KeychainBackendTest, ServiceAndAccountMatchExactly) {
    ASSERT_EQ(backend_->add(query("account", "g1"), "data"), ok);
    const std::vector<KeychainQuery> others{
        queryIn(service_ + "x", "account", nullptr),
        queryIn(service_.chopped(1), "account", nullptr),
        query("accoun", nullptr),
        query("account ", nullptr),
        query("Account", nullptr),
    };
    for (const auto& other : others) {
        SCOPED_TRACE((other.service + " / " + other.account).toStdString());
        EXPECT_EQ(backend_->copyMatching(other, nullptr), notFound);
        EXPECT_EQ(backend_->update(other, "changed"), notFound);
        EXPECT_EQ(backend_->remove(other), notFound);
    }
    // The refused updates and removes must also have left the item and its data alone, which their
    // status does not show.
    KeychainItem item;
    ASSERT_EQ(backend_->copyMatching(query("account", "g1"), &item), ok);
    EXPECT_EQ(item.data, "data");
}

// With the prefix "state:" and any group, five items of the service match, but "state:a" is in
// both g1 and g2, so four names are expected. "stat" is shorter than the prefix and must not match
// it.
TEST_P(KeychainBackendTest, AccountsAreListedByServiceGroupAndPrefix) {
    for (const auto& [account, group] :
         std::vector<std::pair<const char*, const char*>>{{"state:a", "g1"},
                                                          {"state:b", "g1"},
                                                          {"state:c", "g2"},
                                                          {"state:d", nullptr},
                                                          {"stat", "g1"},
                                                          {"other:a", "g1"}}) {
        ASSERT_EQ(backend_->add(query(account, group), "secret"), ok);
    }
    // An item in the group under another service, and one it shares an account with.
    ASSERT_EQ(backend_->add(queryIn(service_ + "x", "state:e", "g1"), "secret"), ok);
    ASSERT_EQ(backend_->add(query("state:a", "g2"), "secret"), ok);

    struct Listing {
        const char* group;
        const char* prefix;
        std::set<QString> expected;
    };
    const std::vector<Listing> listings{
        {"g1", "state:", {"state:a", "state:b"}},
        {"g2", "state:", {"state:a", "state:c"}},
        {nullptr, "state:", {"state:a", "state:b", "state:c", "state:d"}},
        {"g1", "", {"state:a", "state:b", "stat", "other:a"}},
        {"g1", "State:", {}},
        {"g3", "", {}},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(::testing::Message()
                     << (listing.group ? listing.group : "(any)") << " / " << listing.prefix);
        // Filled beforehand to show that accounts() replaces the list instead of appending to it,
        // even when nothing is found.
        QStringList found{QStringLiteral("left over")};
        ASSERT_EQ(backend_->accounts(service_, groupOf(listing.group),
                                     QString::fromLatin1(listing.prefix), &found),
                  ok);
        // Comparing sets leaves the order of the names open but hides repeated ones, so the sizes
        // are compared as well.
        const std::set<QString> names(found.begin(), found.end());
        EXPECT_EQ(names, listing.expected);
        EXPECT_EQ(qsizetype(names.size()), found.size()) << "each account once";
    }
}

// The names become part of the test names, as in Backends/KeychainBackendTest.Scenarios/Memory, so
// they must differ and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainBackendTest,
                         ::testing::Values(BackendKind{"Memory", false},
                                           BackendKind{"SecretService", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryKeychain, InjectedFaultsAnswerInsteadOfTheOperation) {
    MemoryKeychain keychain;
    const KeychainQuery item{"service", "account", std::nullopt};
    // The last argument is the number of calls to fail: the first two adds get the error and the
    // third is carried out.
    keychain.failNext(MemoryKeychain::Operation::add, status::ioError, 2);
    EXPECT_EQ(keychain.add(item, "data"), status::ioError);
    EXPECT_EQ(keychain.add(item, "data"), status::ioError);
    // Success and not duplicateItem: the failed adds stored nothing.
    EXPECT_EQ(keychain.add(item, "data"), ok);
    // Failed calls are counted too, so two faults and one success make 3.
    EXPECT_EQ(keychain.callCount(MemoryKeychain::Operation::add), 3);

    // A count of -1 fails the calls until clearFaults().
    keychain.failNext(MemoryKeychain::Operation::copyMatching, status::notAvailable, -1);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(keychain.copyMatching(item, nullptr), status::notAvailable);
    }
    keychain.clearFaults();
    // Finds the item of the third add, which the faults in between did not touch.
    EXPECT_EQ(keychain.copyMatching(item, nullptr), ok);
}
