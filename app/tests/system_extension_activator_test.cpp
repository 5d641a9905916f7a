/*
 * Drives SystemExtensionActivator through scripted answers of a fake manager, and once through the
 * Linux manager. A test queues the steps a request will see, starts activate() as a task, then
 * moves the virtual clock or runs the event loop until the answer or the time-out is due. Together
 * the tests fix the rules for callers: they share a pending request, a success is kept, a failure
 * or time-out is retried by the next call, and an old request can help a newer one but not fail
 * it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "app-core/tests/started_task.h"
#include "app/shell/system_extension_activator.h"
#include "platform/sysext/linux_system_extension_manager.h"
#include "platform/testing/fake_system_extension_manager.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::app::SystemExtensionActivator;
using tovani::testing::StartedTask;
using Step = FakeSystemExtensionManager::Step;

namespace {

// Counts the emissions of a signal without arguments.
template <typename Signal>
std::shared_ptr<int> count(SystemExtensionActivator& sender, Signal signal) {
    // The lambda owns a share of the counter, so the connection stays valid even if the caller
    // drops its pointer first.
    auto counter = std::make_shared<int>(0);
    QObject::connect(&sender, signal, [counter] { ++*counter; });
    return counter;
}

SystemExtensionError failure() {
    return {SystemExtensionError::Code::validationFailed,
            QStringLiteral("No tunnel engine is available.")};
}

class SystemExtensionActivatorTest : public ::testing::Test {
protected:
    // Delivers the answers the fake posts to the event loop.
    static void deliver() { QCoreApplication::processEvents(); }

    // The order matters: the manager and the activator are built on the clock, so it must be
    // constructed before them and destroyed after them.
    VirtualClock clock;
    FakeSystemExtensionManager manager{clock};
    SystemExtensionActivator activator{manager, clock};
};

TEST_F(SystemExtensionActivatorTest, CallersShareOneRequestAndASuccessIsRemembered) {
    manager.setScript({Step::finished(SystemExtensionRequestResult::completed, 3s)});
    const auto activated = count(activator, &SystemExtensionActivator::activatedChanged);

    StartedTask<bool> first(activator.activate());
    StartedTask<bool> second(activator.activate());
    // Two callers, one submission: the second joined the request that was still waiting for its
    // answer at 3 s.
    EXPECT_EQ(manager.submissions(), QStringList{SystemExtensionActivator::extensionIdentifier()});
    clock.advance(3s);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(second.value());
    EXPECT_TRUE(activator.activated());
    EXPECT_EQ(*activated, 1);

    // Done without moving the clock or submitting again, because the success is remembered. No
    // timer may be left over from the answered request either.
    StartedTask<bool> later(activator.activate());
    ASSERT_TRUE(later.done());
    EXPECT_TRUE(later.value());
    EXPECT_EQ(manager.submissions().size(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(SystemExtensionActivatorTest, EveryResultCodeCountsAsSuccess) {
    // A step without a delay is posted to the event loop, so deliver() brings the answer and the
    // clock can stand still.
    manager.setScript({Step::finished(SystemExtensionRequestResult::willCompleteAfterReboot)});
    StartedTask<bool> activation(activator.activate());
    deliver();
    ASSERT_TRUE(activation.done());
    EXPECT_TRUE(activation.value());
    EXPECT_TRUE(activator.activated());
}

TEST_F(SystemExtensionActivatorTest, ApprovalIsShownWhileTheRequestWaitsForIt) {
    struct Case {
        const char* what;
        // What follows the approval request, 10 s after the submission.
        QList<Step> outcome;
        bool expected;
        // Counted from the submission, so it includes the 1 s before the approval request: 1 s + 9
        // s = 10 s.
        Millis answeredAfter;
    };
    const std::vector<Case> cases{
        {"approved", {Step::finished(SystemExtensionRequestResult::completed, 9s)}, true, 10s},
        {"failed", {Step::failed(failure(), 9s)}, false, 10s},
        {"never answered", {}, false, SystemExtensionActivator::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own activator: after "approved" a shared one would remember the
        // success and answer the next case at once.
        VirtualClock caseClock;
        FakeSystemExtensionManager caseManager(caseClock);
        SystemExtensionActivator caseActivator(caseManager, caseClock);
        const auto approval = count(caseActivator, &SystemExtensionActivator::needsApprovalChanged);
        caseManager.setScript(QList{Step::needsApproval(1s)} + c.outcome);

        StartedTask<bool> activation(caseActivator.activate());
        caseClock.advance(1s);
        EXPECT_TRUE(caseActivator.needsApproval());
        EXPECT_EQ(*approval, 1);
        // Stops 1 ms short of the answer. For 10 s the steps are 1 s, then 8.999 s, then 1 ms; in
        // the last case the same sum ends exactly at the time-out.
        caseClock.advance(c.answeredAfter - 1s - 1ms);
        EXPECT_FALSE(activation.done());
        EXPECT_TRUE(caseActivator.needsApproval());
        caseClock.advance(1ms);
        ASSERT_TRUE(activation.done());
        EXPECT_EQ(activation.value(), c.expected);
        EXPECT_FALSE(caseActivator.needsApproval());
        // One change when the approval became necessary and one when the answer ended the wait.
        EXPECT_EQ(*approval, 2);
        EXPECT_EQ(caseActivator.activated(), c.expected);
    }
}

TEST_F(SystemExtensionActivatorTest, AFailureOrTimeOutIsRetriedByTheNextCaller) {
    // One script for each submission, in order. The empty one never answers, so that request can
    // end only by its time-out.
    manager.pushScript({Step::failed(failure(), 2s)});
    manager.pushScript({});
    manager.pushScript({Step::finished(SystemExtensionRequestResult::completed, 1s)});

    StartedTask<bool> failed(activator.activate());
    clock.advance(2s);
    ASSERT_TRUE(failed.done());
    EXPECT_FALSE(failed.value());
    EXPECT_FALSE(activator.activated());
    EXPECT_EQ(activator.failureReason(), failure().localizedDescription);

    StartedTask<bool> timedOut(activator.activate());
    // The failure was not kept as a result: this call submitted a second request instead of
    // answering from the first.
    EXPECT_EQ(manager.submissions().size(), 2);
    clock.advance(SystemExtensionActivator::timeout);
    ASSERT_TRUE(timedOut.done());
    EXPECT_FALSE(timedOut.value());

    StartedTask<bool> succeeded(activator.activate());
    EXPECT_EQ(manager.submissions().size(), 3);
    clock.advance(1s);
    ASSERT_TRUE(succeeded.done());
    EXPECT_TRUE(succeeded.value());
    // A success also clears the reason the earlier attempts left behind.
    EXPECT_TRUE(activator.failureReason().isEmpty());
}

TEST_F(SystemExtensionActivatorTest, AnOlderRequestsTimerOrFailureLeavesANewerOneAlone) {
    // The first request fails at 10 s, so its timer would run out at 600 s; it
    // reports a second, late failure at 610 s. The second request, submitted
    // at 20 s, is never answered.
    manager.pushScript({Step::failed(failure(), 10s), Step::failed(failure(), 600s)});
    manager.pushScript({});

    StartedTask<bool> first(activator.activate());
    clock.advance(10s);
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(first.value());

    // From here the times since the start are: 20 s for the second submission, 600 s after the
    // next advance, when the first timer would run out, 615 s, past the late failure at 610 s, and
    // 620 s, the second request's own time-out.
    clock.advance(10s);
    StartedTask<bool> second(activator.activate());
    clock.advance(580s);
    EXPECT_FALSE(second.done()) << "the first request's timer answered";
    clock.advance(15s);
    EXPECT_FALSE(second.done()) << "the first request's late failure answered";
    clock.advance(5s);
    ASSERT_TRUE(second.done()) << "its own time-out, 600 s after its submission, answers";
    EXPECT_FALSE(second.value());
}

TEST_F(SystemExtensionActivatorTest, ALateSuccessOfAnOlderRequestCounts) {
    // The success comes 5 s after the activator has given up on this request.
    manager.pushScript({Step::finished(SystemExtensionRequestResult::completed,
                                       SystemExtensionActivator::timeout + 5s)});
    manager.pushScript({});

    StartedTask<bool> first(activator.activate());
    clock.advance(SystemExtensionActivator::timeout);
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(first.value());

    StartedTask<bool> second(activator.activate());
    // The second request's own script is empty, so only the first request's late success can
    // answer it. Unlike a late failure, it holds for whoever is waiting now, since the extension
    // is active either way.
    clock.advance(5s);
    ASSERT_TRUE(second.done());
    EXPECT_TRUE(second.value());
    EXPECT_TRUE(activator.activated());
}

TEST_F(SystemExtensionActivatorTest, AnInstalledVersionIsAlwaysReplaced) {
    const SystemExtensionProperties version{SystemExtensionActivator::extensionIdentifier(),
                                            QStringLiteral("7"), QStringLiteral("1.0")};
    // Both sides of the replacement carry the same version, so the answer cannot depend on the new
    // one being higher.
    manager.setScript({Step::replacement(version, version),
                       Step::finished(SystemExtensionRequestResult::completed)});
    StartedTask<bool> activation(activator.activate());
    deliver();
    EXPECT_EQ(manager.replacementAnswers(), QList{SystemExtensionReplacementAction::replace});
    ASSERT_TRUE(activation.done());
    EXPECT_TRUE(activation.value());
}

TEST(SystemExtensionActivator, NamesTheProviderAndHasNoSettingsPageToOpen) {
    EXPECT_EQ(SystemExtensionActivator::extensionIdentifier(),
              QStringLiteral("app.tovani.Tovani.SystemTunnel"));
    EXPECT_TRUE(SystemExtensionActivator::approvalSettingsURL().isEmpty());
}

// With the desktop's own manager: nothing is ever waiting for an approval, and
// without the privileged part the activation fails with the command that installs it.
TEST(SystemExtensionActivator, WithoutThePrivilegedPartActivationSaysWhatToInstall) {
    QTemporaryDir folder;
    // The bundled program exists and is executable, but nothing is created at the "installed"
    // path, which is how the privileged part comes to be absent.
    const auto bundled = folder.filePath(QStringLiteral("tovani-tunnel"));
    QFile file(bundled);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    file.close();
    LinuxSystemExtensionManager manager(
        {ProviderInstallation{bundled, folder.filePath(QStringLiteral("installed"))},
         TunnelEngineSetting::fromValue(QStringLiteral("/usr/bin/true")), false});
    VirtualClock clock;
    SystemExtensionActivator activator(manager, clock);
    const auto approvals = count(activator, &SystemExtensionActivator::needsApprovalChanged);

    StartedTask<bool> activation(activator.activate());
    // This manager does not run on the virtual clock, so the test waits in real time. The clock
    // never moves, so the activator's time-out cannot be what ends the task.
    EXPECT_TRUE(tovani::testing::waitUntil([&] { return activation.done(); }));
    ASSERT_TRUE(activation.done());
    EXPECT_FALSE(activation.value());
    EXPECT_EQ(*approvals, 0);
    EXPECT_FALSE(activator.needsApproval());
    EXPECT_TRUE(activator.failureReason().contains(ProviderInstallation::installCommand()))
        << activator.failureReason().toStdString();
}

} // namespace
