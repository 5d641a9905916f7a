/*
 * Tests how two system extension managers answer activation requests. RecordingDelegate turns each
 * callback into a short string, so a test can compare outcome and order as one list. The Linux
 * manager answers from the event loop, and activate() waits there for its answer; the fake manager
 * plays scripted steps, whose delays pass only when the test advances a VirtualClock.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/testing/fake_system_extension_manager.h"
#include "platform/sysext/linux_system_extension_manager.h"
#include "platform/testing/virtual_clock.h"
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
        // The fake manager's test finds this answer again in replacementAnswers().
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(SystemExtensionRequest&) override {
        calls.append(QStringLiteral("approval"));
    }
    void requestDidFinishWithResult(SystemExtensionRequest&,
                                    SystemExtensionRequestResult result) override {
        // Results and error codes are recorded as their enum numbers: willCompleteAfterReboot
        // reads "finished 1" and validationFailed reads "failed 9".
        calls.append(QStringLiteral("finished %1").arg(int(result)));
    }
    void requestDidFailWithError(SystemExtensionRequest&,
                                 const SystemExtensionError& error) override {
        calls.append(QStringLiteral("failed %1").arg(int(error.code)));
        lastError = error.localizedDescription;
    }

    QStringList calls;
    // Holds the text of the latest failure and stays empty when nothing failed.
    QString lastError;
};

const QString kIdentifier = QStringLiteral("app.tovani.Tovani.SystemTunnel");

// Runs one activation request to its answer; the delegate's calls in order.
RecordingDelegate activate(LinuxSystemExtensionManager& manager) {
    RecordingDelegate delegate;
    auto request = SystemExtensionRequest::activationRequest(kIdentifier);
    // The request is given a plain pointer to this local delegate, so the function must not return
    // before the answer has come.
    request->setDelegate(&delegate);
    manager.submitRequest(request);
    EXPECT_TRUE(delegate.calls.isEmpty()) << "answers come later, from the event loop";
    // An approval is not an answer, so the wait goes on while it is the last call recorded. It
    // stays in the list, where the caller's comparison would show it.
    EXPECT_TRUE(waitUntil([&] {
        return !delegate.calls.isEmpty() && !delegate.calls.endsWith(QStringLiteral("approval"));
    }));
    return delegate;
}

// Returns the path so that a call can stand where the path is needed. The text may be empty, which
// still leaves an existing file with its execute bit set.
QString writeProgram(const QString& path, const QByteArray& text) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace

// Nothing is asked of the user at run time: a request finishes or fails at
// once, never waiting for an approval, and a failure names what to install.
TEST(LinuxSystemExtensionManager, TheProviderIsActiveWhenATunnelCanRun) {
    QTemporaryDir folder;
    const auto program = writeProgram(folder.filePath(QStringLiteral("tovani-tunnel")), "");
    // Never created, so it stands for a privileged part that is not installed.
    const auto absent = folder.filePath(QStringLiteral("installed"));
    struct Case {
        const char* what;
        QString program;
        QString installed;
        const char* engine;
        bool privileged;
        QStringList calls;
        const char* reason;
    };
    const auto finished = QStringLiteral("finished 0");
    const auto failed = QStringLiteral("failed 9");
    // With the simulated engine the provider program is enough. A real engine also needs
    // privilege, either held already or through the installed part, which must exist and carry the
    // capability. A missing provider program gives code 4 even with the simulated engine; the
    // other failures give code 9 and differ only in their text.
    const std::vector<Case> cases{
        {"simulated engine", program, absent, "simulate", false, {finished}, ""},
        {"engine program, privileged already", program, absent, "/bin/sh", true, {finished}, ""},
        {"no engine, privileged already", program, absent, "", true, {failed}, "TOVANI_ENGINE"},
        {"privileged part missing",
         program,
         absent,
         "/bin/sh",
         false,
         {failed},
         "--component privileged"},
        {"privileged part without the capability",
         program,
         QStringLiteral("/usr/bin/true"),
         "/bin/sh",
         false,
         {failed},
         "no network privilege"},
        {"no provider program",
         folder.filePath(QStringLiteral("missing")),
         absent,
         "simulate",
         false,
         {QStringLiteral("failed 4")},
         "not installed"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        LinuxSystemExtensionManager manager(
            {ProviderInstallation{entry.program, entry.installed},
             TunnelEngineSetting::fromValue(QString::fromUtf8(entry.engine)), entry.privileged});
        const auto delegate = activate(manager);
        EXPECT_EQ(delegate.calls, entry.calls);
        // Rows that succeed have an empty reason, which any text contains, so this checks only the
        // failures.
        EXPECT_TRUE(delegate.lastError.contains(QString::fromUtf8(entry.reason)))
            << delegate.lastError.toStdString();
    }
}

// A pushed script serves one submission, here the first; the set script serves those after it,
// although it was set before the first was submitted.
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
    // The approval step has no delay, yet it is not played inside submitRequest(): it needs a turn
    // of the event loop, but no clock time.
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("approval")});
    clock.advance(1s);
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("replace 1"));
    // With the 1 s already passed the clock stands at 10 s, enough for the replacement's 1 s and
    // the final step's 9 s.
    clock.advance(9s);
    EXPECT_EQ(delegate.calls.last(), QStringLiteral("finished 1"));
    EXPECT_EQ(manager.replacementAnswers(),
              QList<SystemExtensionReplacementAction>{SystemExtensionReplacementAction::replace});

    delegate.calls.clear();
    // The same request is submitted twice before time moves. Each submission plays the script for
    // itself, so 2 s later there are two failures.
    manager.submitRequest(first);
    manager.submitRequest(first);
    clock.advance(2s);
    EXPECT_EQ(delegate.calls,
              (QStringList{QStringLiteral("failed 9"), QStringLiteral("failed 9")}));

    delegate.calls.clear();
    manager.setScript({});
    manager.submitRequest(first);
    // An hour of clock time and a turn of the event loop give both a delayed and an immediate
    // answer the chance to show up.
    clock.advance(1h);
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate.calls.isEmpty()) << "an unscripted request stays silent";
    // One scripted, two failed and one silent submission make four: a request without an answer is
    // counted too.
    EXPECT_EQ(manager.submissions().size(), 4);
}
