#pragma once

#include <QString>

#include <exception>

namespace tovani::kit {

// Why a link gives no configuration. The descriptions are fixed English texts that never carry
// any part of the link (it holds credentials).
class XrayConfigError : public std::exception {
public:
    enum class Kind {
        unsupportedConfig,
        incompleteConfig,
        incompleteReality,
        tlsRequiresXhttp,
        incompleteTls,
        unsupportedSecurity,
    };

    explicit XrayConfigError(Kind kind) : m_kind(kind) {}

    Kind kind() const { return m_kind; }
    QString description() const { return QString::fromLatin1(what()); }
    const char* what() const noexcept override;

    friend bool operator==(const XrayConfigError& lhs, const XrayConfigError& rhs) {
        return lhs.m_kind == rhs.m_kind;
    }

private:
    Kind m_kind;
};

} // namespace tovani::kit
