/*
 * Checks that the wake and activation handlers reach the right workspace events and that a second
 * installation adds to the first.
 */
#include <gtest/gtest.h>

#include "app/shell/system_events.h"
#include "platform/testing/fake_workspace.h"

using tovani::app::installSystemEventObservers;
using tovani::platform::FakeWorkspace;

TEST(SystemEvents, EachInstallationAddsAPairOfObservers) {
    FakeWorkspace workspace;
    int wakes = 0;
    int activations = 0;
    installSystemEventObservers(
        workspace, [&] { ++wakes; }, [&] { ++activations; });

    workspace.simulateWake();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(activations, 0);
    workspace.simulateBecameActive();
    EXPECT_EQ(activations, 1);

    // From 1, both installations together add 1 and 10, which makes 12; had the second replaced
    // the first, the result would be 11.
    installSystemEventObservers(
        workspace, [&] { wakes += 10; }, [&] { activations += 10; });
    workspace.simulateWake();
    workspace.simulateBecameActive();
    EXPECT_EQ(wakes, 12);
    EXPECT_EQ(activations, 12);
}
