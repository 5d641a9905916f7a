#pragma once

#include <QString>

#include <optional>

namespace tovani::kit {

// Split-tunnelling sites as the user types or pastes them.
namespace DomainList {

// The bare lower-case domain of a domain, URL, host with port or "*." wildcard; nothing when
// the entry is not an acceptable domain (no dot, characters outside a-z, 0-9, "." and "-").
std::optional<QString> normalize(const QString& entry);

} // namespace DomainList

} // namespace tovani::kit
