/*
 * Checks how Qt's reachability and transport medium become a path type, and when a new type counts
 * as a change of network. The two rules are tested as plain functions with tables; the last test
 * builds a real monitor and reads only its starting state.
 */
#include <gtest/gtest.h>

#include "kit/network/network_monitor.h"

namespace tovani::kit {
namespace {

using Reachability = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

// Reachability decides first: Disconnected or Unknown gives "unknown" whatever the medium, while
// Online, Site and Local all count as reachable.
TEST(NetworkMonitorTest, APathsTypeIsItsMediumWhileReachable) {
    const struct {
        Reachability reachability;
        Medium medium;
        const char* type;
    } cases[] = {
        {Reachability::Online, Medium::WiFi, "wifi"},
        {Reachability::Site, Medium::Ethernet, "ethernet"},
        {Reachability::Local, Medium::Cellular, "cellular"},
        {Reachability::Online, Medium::Bluetooth, "other"},
        // A backend that cannot tell the medium still knows the network is up.
        {Reachability::Online, Medium::Unknown, "other"},
        {Reachability::Disconnected, Medium::WiFi, "unknown"},
        {Reachability::Unknown, Medium::Ethernet, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkMonitor::pathType(c.reachability, c.medium), QLatin1String(c.type))
            << c.type;
    }
}

TEST(NetworkMonitorTest, OnlyARealChangeOfTypeMovesTheGeneration) {
    const auto state = [](const char* type, int generation) {
        return NetworkState{QString::fromLatin1(type), generation};
    };
    // No next state means nothing to announce. Going from "wifi" to "other" only loses detail, so
    // it is ignored, while "unknown" to "other" is a real change. After 2147483647 the generation
    // restarts at 0, because adding one to the largest int would overflow.
    const struct {
        NetworkState current;
        const char* type;
        std::optional<NetworkState> next;
    } cases[] = {
        {state("wifi", 4), "other", std::nullopt},
        {state("unknown", 4), "other", state("other", 5)},
        {state("wifi", 4), "unknown", state("unknown", 5)},
        {state("wifi", 4), "wifi", std::nullopt},
        {state("other", 4), "other", std::nullopt},
        {state("wifi", 4), "ethernet", state("ethernet", 5)},
        {state("cellular", 2147483647), "wifi", state("wifi", 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkMonitor::transition(c.current, QString::fromLatin1(c.type)), c.next)
            << c.current.type.toStdString() << " -> " << c.type;
    }
}

TEST(NetworkMonitorTest, AMonitorStartsFromWhatTheSystemReports) {
    NetworkMonitor monitor;
    const auto state = monitor.current();
    const QStringList types{"wifi", "ethernet", "cellular", "other", "unknown"};
    EXPECT_TRUE(types.contains(state.type)) << state.type.toStdString();
    // The type depends on the machine running the test, but a known one counts as a first change,
    // hence 1.
    EXPECT_EQ(state.generation, state.type == QLatin1String("unknown") ? 0 : 1);
}

} // namespace
} // namespace tovani::kit
