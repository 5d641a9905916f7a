#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include "platform/testing/fake_system_extension_manager.h"
#include "platform/sysext/linux_system_extension_manager.h"
#include "platform/netext/linux/network_privilege.h"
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

// Runs one activation request to its answer; the delegate's calls in order.
RecordingDelegate activate(LinuxSystemExtensionManager& manager) {
    RecordingDelegate delegate;
    auto request = SystemExtensionRequest::activationRequest(kIdentifier);
    request->setDelegate(&delegate);
    manager.submitRequest(request);
    EXPECT_TRUE(delegate.calls.isEmpty()) << "answers come later, from the event loop";
    EXPECT_TRUE(waitUntil([&] {
        return !delegate.calls.isEmpty() && !delegate.calls.endsWith(QStringLiteral("approval"));
    }));
    return delegate;
}

QString writeProgram(const QString& path, const QByteArray& text) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace

TEST(LinuxSystemExtensionManager, TheProviderProgramWithAnEngineIsTheExtension) {
    QTemporaryDir folder;
    const auto program = writeProgram(folder.filePath(QStringLiteral("tovani-tunnel")), "");
    // Stands in for pkexec: checks it runs the install step, then answers as told.
    const auto approval = [&](int exitCode) {
        return writeProgram(
            folder.filePath(QStringLiteral("approve-%1").arg(exitCode)),
            QStringLiteral("#!/bin/sh\n[ \"$2\" = --install-privileged ] || exit 3\n"
                           "echo 'setcap: no' >&2\nexit %1\n")
                .arg(exitCode)
                .toUtf8());
    };
    struct Case {
        const char* what;
        QString program;
        const char* engine;
        bool privileged;
        QString approval;
        QStringList calls;
        const char* reason;
    };
    const auto finished = QStringLiteral("finished 0");
    const auto asked = QStringLiteral("approval");
    const auto failed = QStringLiteral("failed 9");
    const std::vector<Case> cases{
        {"simulated engine", program, "simulate", false, {}, {finished}, ""},
        {"engine program, privileged already", program, "/bin/sh", true, {}, {finished}, ""},
        {"no engine", program, "", false, {}, {failed}, "TOVANI_ENGINE"},
        {"no provider program",
         folder.filePath(QStringLiteral("missing")),
         "simulate",
         false,
         {},
         {QStringLiteral("failed 4")},
         "not installed"},
        {"approval dismissed",
         program,
         "/bin/sh",
         false,
         approval(126),
         {asked, failed},
         "not approved"},
        {"approval refused",
         program,
         "/bin/sh",
         false,
         approval(127),
         {asked, failed},
         "authentication agent"},
        {"install step failed",
         program,
         "/bin/sh",
         false,
         approval(1),
         {asked, failed},
         "setcap: no"},
        {"approved, yet nothing installed",
         program,
         "/bin/sh",
         false,
         approval(0),
         {asked, failed},
         "could not be installed"},
        {"no approval program",
         program,
         "/bin/sh",
         false,
         folder.filePath(QStringLiteral("none")),
         {asked, QStringLiteral("failed 1")},
         "cannot be asked"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        LinuxSystemExtensionManager manager(
            {ProviderInstallation{entry.program, folder.filePath(QStringLiteral("installed"))},
             TunnelEngineSetting::fromValue(QString::fromUtf8(entry.engine)), entry.approval,
             entry.privileged});
        const auto delegate = activate(manager);
        EXPECT_EQ(delegate.calls, entry.calls);
        EXPECT_TRUE(delegate.lastError.contains(QString::fromUtf8(entry.reason)))
            << delegate.lastError.toStdString();
    }
}

// The install step for real (root only): the approved copy lands in a folder
// only root can change, with the capability, and later activations need no
// approval until the bundled program changes.
TEST(LinuxSystemExtensionManager, AnApprovedInstallIsKeptUntilTheProviderChanges) {
    QTemporaryDir folder(QDir::current().filePath(QStringLiteral("install-XXXXXX")));
    ASSERT_TRUE(folder.isValid());
    const auto installed = folder.filePath(QStringLiteral("tovani-tunnel"));
    writeProgram(installed, "");
    const bool trustedFolder = !untrustedProgramReason(installed);
    QFile::remove(installed);
    if (::geteuid() != 0 || !trustedFolder) {
        GTEST_SKIP() << "needs root and a build folder only root can change";
    }
    QTemporaryDir bundle;
    const auto bundled =
        writeProgram(bundle.filePath(QStringLiteral("tovani-tunnel")), "#!/bin/sh\n");
    const auto approval =
        writeProgram(bundle.filePath(QStringLiteral("approve")),
                     QStringLiteral("#!/bin/sh\ninstall -m 0750 \"$1\" '%1' && /sbin/setcap "
                                    "cap_net_admin=ep '%1'\n")
                         .arg(installed)
                         .toUtf8());
    LinuxSystemExtensionManager manager({ProviderInstallation{bundled, installed},
                                         TunnelEngineSetting::fromValue(QStringLiteral("/bin/sh")),
                                         approval, false});

    EXPECT_EQ(activate(manager).calls,
              (QStringList{QStringLiteral("approval"), QStringLiteral("finished 0")}));
    EXPECT_FALSE(untrustedProgramReason(installed));
    EXPECT_TRUE(fileGrantsNetworkPrivilege(installed));
    EXPECT_EQ(activate(manager).calls, QStringList{QStringLiteral("finished 0")});

    writeProgram(bundled, "#!/bin/sh\n# a newer build\n");
    EXPECT_EQ(activate(manager).calls,
              (QStringList{QStringLiteral("replace installed"), QStringLiteral("approval"),
                           QStringLiteral("finished 0")}));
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
