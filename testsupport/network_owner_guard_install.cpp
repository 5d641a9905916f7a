#include "testsupport/network_owner_guard.h"

namespace {

// Every test program links this (tovani_discover_tests adds it), so the guard
// is in place before main runs, whichever main the program has.
struct Installer {
    Installer() { tovani::testing::NetworkOwnerGuard::install(); }
};

const Installer installer;

} // namespace
