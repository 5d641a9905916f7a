#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "platform/fake_system_extension_manager.h"
#include "platform/linux_system_extension_manager.h"
#include "platform/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::waitUntil;
using Step = FakeSystemExtensionManager::Step;

namespace {

// Writes down every delegate call.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    SystemExtensionReplacementAction
    actionForReplacingExtension(SystemExtensionRequest&, const SystemExtensionProperties& existing,
                                const SystemExtensionProperties&) override {
        calls.append(QStringLiteral("replace ") + existing.bundleVersion);
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(SystemExtensionRequest&) override {
        calls.append(QStringLiteral("approval"));
    }
    void requestDidFinishWithResult(SystemExtensionRequest&,
                                    SystemExtensionRequestResult result) override {
        calls.append(QStringLiteral("finished %1").arg(int(result)));
    }
    void requestDidFailWithError(SystemExtensionRequest&,
                                 const SystemExtensionError& error) override {
        calls.append(QStringLiteral("failed %1").arg(int(error.code)));
        lastError = error.localizedDescription;
    }

    QStringList calls;
    QString lastError;
};

const QString kIdentifier = QStringLiteral("app.tovani.Tovani.SystemTunnel");

} // namespace

TEST(LinuxSystemExtensionManager, TheProviderProgramWithAnEngineIsTheExtension) {
    QTemporaryDir folder;
    const auto program = folder.filePath(QStringLiteral("tovani-tunnel"));
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    file.close();

    struct Case {
        const char* what;
        QString program;
        const char* engine;
        const char* outcome;
    };
    const std::vector<Case> cases{
        {"installed, simulated engine", program, "simulate", "finished 0"},
        {"installed, engine program", program, "/bin/sh", "finished 0"},
        {"installed, no engine", program, "", "failed 9"},
        {"not installed", folder.filePath(QStringLiteral("missing")), "simulate", "failed 4"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        LinuxSystemExtensionManager manager(
            {entry.program, TunnelEngineSetting::fromValue(QString::fromUtf8(entry.engine))});
        RecordingDelegate delegate;
        auto request = SystemExtensionRequest::activationRequest(kIdentifier);
        request->setDelegate(&delegate);
        manager.submitRequest(request);
        EXPECT_TRUE(delegate.calls.isEmpty()) << "answers come later, from the event loop";
        ASSERT_TRUE(waitUntil([&] { return !delegate.calls.isEmpty(); }));
        EXPECT_EQ(delegate.calls, QStringList{QString::fromUtf8(entry.outcome)});
        if (delegate.calls.first().startsWith(QStringLiteral("failed"))) {
            EXPECT_FALSE(delegate.lastError.isEmpty());
        }
    }
}

TEST(FakeSystemExtensionManager, ScriptsPlayOnTheClockPerSubmission) {
    VirtualClock clock;
    FakeSystemExtensionManager manager(clock);
    RecordingDelegate delegate;
    manager.pushScript({Step::needsApproval(),
                        Step::replacement({kIdentifier, QStringLiteral("1"), {}}, {}, 1s),
                        Step::finished(SystemExtensionRequestResult::willCompleteAfterReboot, 9s)});
    manager.setScript({Step::failed({SystemExtensionError::Code::validationFailed, {}}, 2s)});

    auto first = SystemExtensionRequest::activationRequest(kIdentifier);
    first->setDelegate(&delegate);
    manager.submitRequest(first);
    EXPECT_TRUE(delegate.calls.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("approval")});
    clock.advance(1s);
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("replace 1"));
    clock.advance(9s);
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("finished 1"));
    EXPECT_EQ(manager.replacementAnswers(),
              QList<SystemExtensionReplacementAction>{SystemExtensionReplacementAction::replace});

    delegate.calls.clear();
    manager.submitRequest(first);
    manager.submitRequest(first);
    clock.advance(2s);
    EXPECT_EQ(delegate.calls,
              (QStringList{QStringLiteral("failed 9"), QStringLiteral("failed 9")}));

    delegate.calls.clear();
    manager.setScript({});
    manager.submitRequest(first);
    clock.advance(1h);
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate.calls.isEmpty()) << "an unscripted request stays silent";
    EXPECT_EQ(manager.submissions().size(), 4);
}
