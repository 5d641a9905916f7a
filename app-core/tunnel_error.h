#pragma once

#include <QString>

namespace tovani::app_core {

// Why the tunnel controller could not start the tunnel.
class TunnelError {
public:
    enum class Kind {
        // The system refused; carries the system error's description.
        start,
        noManager,
        // The tunnel state could not be stored in the shared keychain item.
        secureState,
    };

    static TunnelError start(QString systemDescription) {
        return TunnelError(Kind::start, std::move(systemDescription));
    }
    static TunnelError noManager() { return TunnelError(Kind::noManager, {}); }
    static TunnelError secureState() { return TunnelError(Kind::secureState, {}); }

    Kind kind() const { return kind_; }
    // The text shown to the user, in the app's language.
    QString localizedDescription() const;

    friend bool operator==(const TunnelError&, const TunnelError&) = default;

private:
    TunnelError(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    QString text_;
};

} // namespace tovani::app_core
