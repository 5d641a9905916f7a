#include "platform/sysext/linux_system_extension_manager.h"

#include <QFileInfo>

#include "platform/netext/linux/network_privilege.h"

namespace tovani::platform {

namespace {

const QString kApprovalProgram = QStringLiteral("/usr/bin/pkexec");
// pkexec's answers when the user dismissed the prompt, or when no approval could be had.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

void fail(SystemExtensionRequest& request, SystemExtensionError::Code code, const QString& text) {
    if (auto* delegate = request.delegate()) {
        delegate->requestDidFailWithError(request, {code, text});
    }
}

} // namespace

LinuxSystemExtensionManager::LinuxSystemExtensionManager()
    : LinuxSystemExtensionManager(Options{}) {}

LinuxSystemExtensionManager::LinuxSystemExtensionManager(Options options, QObject* parent)
    : SystemExtensionManager(parent), options_(std::move(options)),
      installation_(options_.installation.value_or(ProviderInstallation::standard())) {
    if (options_.approvalProgram.isEmpty()) {
        options_.approvalProgram = kApprovalProgram;
    }
}

void LinuxSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    QMetaObject::invokeMethod(
        this, [this, request] { answer(request); }, Qt::QueuedConnection);
}

void LinuxSystemExtensionManager::answer(const std::shared_ptr<SystemExtensionRequest>& request) {
    auto* delegate = request->delegate();
    if (!delegate) {
        return;
    }
    const QFileInfo program(installation_.bundledProgram);
    if (!program.isFile() || !program.isExecutable()) {
        fail(*request, SystemExtensionError::Code::extensionNotFound,
             QStringLiteral("The tunnel provider program is not installed at %1.")
                 .arg(installation_.bundledProgram));
        return;
    }
    const auto engine = options_.engine.value_or(TunnelEngineSetting::fromEnvironment());
    if (!engine.isAvailable()) {
        fail(*request, SystemExtensionError::Code::validationFailed, engine.problem);
        return;
    }
    if (engine.kind == TunnelEngineSetting::Kind::simulate ||
        options_.privileged.value_or(processHasNetworkPrivilege()) || installation_.isCurrent()) {
        delegate->requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
        return;
    }
    if (!installation_.installedProblem()) {
        const SystemExtensionProperties installed{
            request->identifier(), QStringLiteral("installed"), {}};
        const SystemExtensionProperties offered{
            request->identifier(), QStringLiteral("bundled"), {}};
        if (delegate->actionForReplacingExtension(*request, installed, offered) ==
            SystemExtensionReplacementAction::cancel) {
            delegate->requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
            return;
        }
    }
    askApproval(request);
}

void LinuxSystemExtensionManager::askApproval(
    const std::shared_ptr<SystemExtensionRequest>& request) {
    auto* process = new QProcess(this);
    process->setProgram(options_.approvalProgram);
    process->setArguments(QStringList{installation_.bundledProgram} +
                          ProviderInstallation::installArguments());
    connect(process, &QProcess::finished, this,
            [this, request, process] { approvalEnded(request, process); });
    connect(process, &QProcess::errorOccurred, this,
            [this, request, process](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart) {
                    approvalEnded(request, process);
                }
            });
    // The prompt is up from here until the approval program ends.
    if (auto* delegate = request->delegate()) {
        delegate->requestNeedsUserApproval(*request);
    }
    process->start();
}

void LinuxSystemExtensionManager::approvalEnded(
    const std::shared_ptr<SystemExtensionRequest>& request, QProcess* process) {
    process->disconnect(this);
    process->deleteLater();
    if (!request->delegate()) {
        return;
    }
    if (process->error() == QProcess::FailedToStart) {
        fail(*request, SystemExtensionError::Code::unknown,
             QStringLiteral("Approval cannot be asked: %1 is not installed.")
                 .arg(options_.approvalProgram));
        return;
    }
    const int code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (code == 0 && !installation_.installedProblem()) {
        request->delegate()->requestDidFinishWithResult(*request,
                                                        SystemExtensionRequestResult::completed);
        return;
    }
    QString reason;
    if (code == kDismissed) {
        reason = QStringLiteral("The tunnel was not approved.");
    } else if (code == kNotAuthorized) {
        reason = QStringLiteral("The tunnel could not be approved: the approval was refused or no "
                                "authentication agent is running.");
    } else {
        const auto said = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        reason = QStringLiteral("The tunnel provider could not be installed%1")
                     .arg(said.isEmpty() ? QStringLiteral(".")
                                         : QStringLiteral(": ") + said.section(u'\n', -1));
    }
    fail(*request, SystemExtensionError::Code::validationFailed, reason);
}

} // namespace tovani::platform
