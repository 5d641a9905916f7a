#pragma once

#include <QList>
#include <QStringList>

#include <memory>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/sysext/system_extension_manager.h"

namespace tovani::platform {

// Answers activation requests from scripts on the injected clock, for tests.
// A submission without a script stays silent.
class FakeSystemExtensionManager final : public SystemExtensionManager {
    Q_OBJECT
public:
    // One delegate call, `delay` after the previous step (or the submission);
    // a zero total delay is delivered from the event loop.
    struct Step {
        enum class Kind { needsApproval, finished, failed, replacement };
        Kind kind = Kind::finished;
        Millis delay{0};
        SystemExtensionRequestResult result = SystemExtensionRequestResult::completed;
        SystemExtensionError error;
        SystemExtensionProperties existing;
        SystemExtensionProperties extension;

        static Step needsApproval(Millis delay = Millis(0));
        static Step finished(SystemExtensionRequestResult result, Millis delay = Millis(0));
        static Step failed(SystemExtensionError error, Millis delay = Millis(0));
        static Step replacement(SystemExtensionProperties existing,
                                SystemExtensionProperties extension, Millis delay = Millis(0));
    };

    explicit FakeSystemExtensionManager(Clock& clock, QObject* parent = nullptr);

    // The script of every later submission without a pushed one.
    void setScript(QList<Step> steps) { script_ = std::move(steps); }
    // The script of the next submission only.
    void pushScript(QList<Step> steps) { pushed_.append(std::move(steps)); }

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

    // The identifier of every submitted request, in order.
    QStringList submissions() const { return submissions_; }
    // What the delegate answered to each replacement question.
    QList<SystemExtensionReplacementAction> replacementAnswers() const { return answers_; }

private:
    void deliver(const std::shared_ptr<SystemExtensionRequest>& request, const Step& step);

    Clock& clock_;
    QList<Step> script_;
    QList<QList<Step>> pushed_;
    QStringList submissions_;
    QList<SystemExtensionReplacementAction> answers_;
    std::vector<std::unique_ptr<TimerHandle>> timers_;
};

} // namespace tovani::platform
