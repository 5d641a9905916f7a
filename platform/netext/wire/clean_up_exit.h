#pragma once

namespace tovani::platform {

// How a `tovani-tunnel --clean-up` run ended, as its exit status: what the
// app shows and whether it tries again follow from it.
enum class CleanUpExit : int {
    // Nothing of this user's ended set-up stays but a filter the kill switch
    // keeps on purpose; also when what holds the computer is another tunnel
    // (another user's, or this user's started elsewhere) and nothing of this
    // user's ended set-up is in place.
    nothingLeft = 0,
    // Some of this user's ended set-up stays, or the kernel cannot tell; a
    // later clean-up of this user's can remove it.
    leftForUser = 1,
    // The command line was wrong.
    usage = 2,
    // Some of this user's ended set-up stays that only the administrator's
    // clean-up of every user's set-up can remove.
    leftForAdministrator = 3,
};

} // namespace tovani::platform
