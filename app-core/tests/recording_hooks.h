#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "app-core/analytics.h"
#include "app-core/app_session_storage.h"
#include "platform/runtime/completion.h"

namespace tovani::app_core::testing {

// Every event and identification, in order.
class RecordingAnalytics final : public Analytics {
public:
    struct Event {
        QString name;
        Params params;
        bool operator==(const Event&) const = default;
    };
    using Analytics::track;
    void track(const QString& event, const Params& params) override {
        events.append({event, params});
    }
    void identify(const std::optional<QString>& accountId) override {
        identified.append(accountId);
    }
    QStringList names() const {
        QStringList list;
        for (const auto& event : events) {
            list.append(event.name);
        }
        return list;
    }

    QList<Event> events;
    QList<std::optional<QString>> identified;
};

// A task that has its result already.
template <typename T> QCoro::Task<T> ready(T value) {
    co_return value;
}
inline QCoro::Task<void> ready() {
    co_return;
}

// The session and a pending capability, kept in memory; every call finishes
// before it returns, but a load while `loadGate` is set, which waits for it.
struct MemorySessionStorage {
    std::optional<kit::Session> session;
    std::optional<kit::ProvisioningCapability> provisioning;
    bool saveSucceeds = true;
    // A keychain that has not answered yet: complete it to let loads read.
    std::optional<platform::Completion<bool>> loadGate;
    int loads = 0;
    int saves = 0;
    int clears = 0;

    AppSessionStorage hooks() {
        return {
            [this] {
                ++loads;
                return loadGate ? gatedLoad(*loadGate, *this) : ready(session);
            },
            [this](const kit::Session& value) {
                ++saves;
                if (saveSucceeds) {
                    session = value;
                }
                return ready(saveSucceeds);
            },
            [this] {
                ++clears;
                session.reset();
                provisioning.reset();
                return ready();
            },
            [this] { return ready(provisioning); },
            [this](const std::optional<kit::ProvisioningCapability>& value) {
                provisioning = value;
                return ready();
            },
        };
    }

    static QCoro::Task<std::optional<kit::Session>> gatedLoad(platform::Completion<bool> gate,
                                                              const MemorySessionStorage& storage) {
        co_await gate;
        co_return storage.session;
    }
};

} // namespace tovani::app_core::testing
