#pragma once

namespace tovani::platform {

// A connect-on-demand rule. Only the connect action exists here.
struct OnDemandRule {
    enum class Action { connect };
    // Raw values as the system numbers them.
    enum class InterfaceTypeMatch : int { any = 0, ethernet = 1, wifi = 2, cellular = 3 };

    Action action = Action::connect;
    InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::any;

    // Connect whenever any interface is up.
    static OnDemandRule connectOnAnyInterface() { return {}; }

    friend bool operator==(const OnDemandRule&, const OnDemandRule&) = default;
};

} // namespace tovani::platform
