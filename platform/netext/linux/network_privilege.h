#pragma once

#include <QString>

namespace tovani::platform {

// Network privilege (CAP_NET_ADMIN) on Linux, and the rule for handing it on:
// only a program that no user but root can change may receive it.

// Whether the open file `fd` carries CAP_NET_ADMIN among its permitted file capabilities.
bool fileGrantsNetworkPrivilege(int fd);

// Whether this process holds CAP_NET_ADMIN in its effective set.
bool processHasNetworkPrivilege();

// Whether this program was started with more privilege than its caller had
// (a file capability or a set-id bit): then nothing from the caller's
// environment may decide what it runs.
bool runsWithRaisedPrivilege();

// Whether this process runs in the host's own user namespace, where a holder
// of network privilege changes the host's network (not one of its own).
bool inInitialUserNamespace();

// Whether a program started from `path` by this process gets network
// privilege: this process holds it already (it runs as root, or inside a
// namespace of its own), or the file is trusted and carries the capability.
bool programGetsNetworkPrivilege(const QString& path);

// For a child process between fork and exec: keeps CAP_NET_ADMIN across the
// exec (as an ambient capability) when this process holds it. Only async-signal-
// safe calls; a failure leaves the child without the capability.
void keepNetworkPrivilegeAcrossExec();

} // namespace tovani::platform
