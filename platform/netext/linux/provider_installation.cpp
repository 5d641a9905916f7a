#include "platform/netext/linux/provider_installation.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/netext/linux/network_privilege.h"

namespace tovani::platform {

namespace {

const QString kProgramName = QStringLiteral("tovani-tunnel");
const QString kInstalled = QStringLiteral("/usr/local/libexec/tovani/tovani-tunnel");
// Never looked up in PATH: the install step runs as root.
const QString kSetcap = QStringLiteral("/sbin/setcap");
constexpr int kSetcapTimeoutMs = 10000;

std::optional<QByteArray> digestOf(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return std::nullopt;
    }
    return hash.result();
}

// Creates the missing folders of `folder` for root alone, mode 0755.
bool makeRootFolders(const QString& folder) {
    const QFileInfo info(folder);
    if (info.exists()) {
        return info.isDir();
    }
    if (!makeRootFolders(info.absolutePath())) {
        return false;
    }
    return ::mkdir(QFile::encodeName(folder).constData(), 0755) == 0 &&
           ::chown(QFile::encodeName(folder).constData(), 0, 0) == 0;
}

} // namespace

ProviderInstallation ProviderInstallation::standard() {
    return {QDir(QCoreApplication::applicationDirPath()).filePath(kProgramName), kInstalled};
}

QString ProviderInstallation::standardInstalledProgram() {
    return kInstalled;
}

std::optional<QString> ProviderInstallation::installedProblem() const {
    if (!QFileInfo::exists(installedProgram)) {
        return QStringLiteral("the tunnel provider is not installed at %1").arg(installedProgram);
    }
    if (!QFileInfo(installedProgram).isExecutable()) {
        return QStringLiteral("%1 was approved for another user").arg(installedProgram);
    }
    if (auto reason = untrustedProgramReason(installedProgram)) {
        return *reason;
    }
    if (!fileGrantsNetworkPrivilege(installedProgram)) {
        return QStringLiteral("%1 holds no network privilege").arg(installedProgram);
    }
    return std::nullopt;
}

bool ProviderInstallation::isCurrent() const {
    if (installedProblem()) {
        return false;
    }
    const auto installed = digestOf(installedProgram);
    return installed && installed == digestOf(bundledProgram);
}

QString ProviderInstallation::programToRun() const {
    return installedProblem() ? bundledProgram : installedProgram;
}

QStringList ProviderInstallation::installArguments() {
    return {QStringLiteral("--install-privileged")};
}

std::optional<QString> ProviderInstallation::installRunningProgram(const QString& destination) {
    if (::geteuid() != 0) {
        return QStringLiteral("the install step must run as root");
    }
    // Only the approving user may run the privileged copy: it belongs to that
    // user's own group, and others may not even execute it.
    bool known = false;
    const auto approver = qEnvironmentVariable("PKEXEC_UID").toUInt(&known);
    const auto* account = known ? ::getpwuid(approver) : nullptr;
    if (!account) {
        return QStringLiteral("the install step must be run through pkexec by the approving user");
    }
    const gid_t group = account->pw_gid;
    const auto folder = QFileInfo(destination).absolutePath();
    if (!makeRootFolders(folder)) {
        return QStringLiteral("cannot create %1").arg(folder);
    }
    const auto staged = destination + QStringLiteral(".new");
    const auto stagedName = QFile::encodeName(staged);
    ::unlink(stagedName.constData());
    QFile source(QStringLiteral("/proc/self/exe"));
    if (!source.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read the running program");
    }
    const int fd =
        ::open(stagedName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        return QStringLiteral("cannot create %1").arg(staged);
    }
    QFile target;
    bool written = target.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    while (written && !source.atEnd()) {
        const auto chunk = source.read(1 << 16);
        written = !chunk.isEmpty() && target.write(chunk) == chunk.size();
    }
    written = written && target.flush() && ::fchown(fd, 0, group) == 0 && ::fchmod(fd, 0750) == 0 &&
              ::fsync(fd) == 0;
    target.close();
    if (!written) {
        ::unlink(stagedName.constData());
        return QStringLiteral("cannot write %1").arg(staged);
    }
    QProcess setcap;
    setcap.start(kSetcap, {QStringLiteral("cap_net_admin=ep"), staged});
    if (!setcap.waitForFinished(kSetcapTimeoutMs) || setcap.exitStatus() != QProcess::NormalExit ||
        setcap.exitCode() != 0) {
        ::unlink(stagedName.constData());
        return QStringLiteral("setcap failed: %1")
            .arg(QString::fromLocal8Bit(setcap.readAllStandardError()).trimmed());
    }
    if (::rename(stagedName.constData(), QFile::encodeName(destination).constData()) != 0) {
        ::unlink(stagedName.constData());
        return QStringLiteral("cannot move the program to %1").arg(destination);
    }
    if (auto reason = untrustedProgramReason(destination)) {
        return QStringLiteral("the installed program is not safe: %1").arg(*reason);
    }
    return std::nullopt;
}

} // namespace tovani::platform
