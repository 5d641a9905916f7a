#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace tovani::provider {

// One routing policy rule as the kernel keeps it: numbers, never names.
struct PolicyRule {
    quint32 priority = 0;
    quint32 table = 0;
    quint8 protocol = 0;
    std::optional<quint32> fwmark;
    // "not": the rule applies to what its selector does not match.
    bool inverted = false;

    bool operator==(const PolicyRule&) const = default;
};

// The routing policy rules of this network namespace, read from the kernel
// over netlink, so what is in place is told without running a program.
class RuleTable {
public:
    // The rules of `family` (AF_INET, AF_INET6), or why they cannot be read.
    static std::variant<QList<PolicyRule>, QString> read(int family);
};

} // namespace tovani::provider
