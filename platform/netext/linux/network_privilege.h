#pragma once

#include <QString>

#include <optional>

namespace tovani::platform {

// Network privilege (CAP_NET_ADMIN) on Linux, and the rule for handing it on:
// only a program that no user but root can change may receive it.

// Why `path` may not receive privilege, or nothing when it may: the file,
// after links are resolved, and every folder above it must belong to root and
// be writable by nobody else.
std::optional<QString> untrustedProgramReason(const QString& path);

// Whether the file carries CAP_NET_ADMIN among its permitted file capabilities.
bool fileGrantsNetworkPrivilege(const QString& path);

// Whether this process holds CAP_NET_ADMIN in its effective set.
bool processHasNetworkPrivilege();

// Whether a program started from `path` by this process gets network
// privilege: a trusted file that carries the capability, or this process
// holds it already (it runs as root, or inside a namespace of its own).
bool programGetsNetworkPrivilege(const QString& path);

// For a child process between fork and exec: keeps CAP_NET_ADMIN across the
// exec (as an ambient capability) when this process holds it. Only async-signal-
// safe calls; a failure leaves the child without the capability.
void keepNetworkPrivilegeAcrossExec();

} // namespace tovani::platform
