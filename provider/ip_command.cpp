#include "provider/ip_command.h"

#include <QFileInfo>
#include <QProcess>

#include "platform/netext/linux/network_privilege.h"

namespace tovani::provider {

namespace {

// One netlink request; it answers at once unless the system is in trouble.
constexpr int kTimeoutMs = 5000;

} // namespace

QString IpCommand::program() {
    for (const auto* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        const QFileInfo file(QString::fromLatin1(path));
        if (file.isFile() && file.isExecutable()) {
            return file.filePath();
        }
    }
    return {};
}

IpCommand::Outcome IpCommand::run(const QStringList& arguments) {
    static const QString ip = program();
    if (ip.isEmpty()) {
        return {false, {}, QStringLiteral("iproute2's ip program is not installed")};
    }
    QProcess process;
    process.setProgram(ip);
    process.setArguments(arguments);
    // The user's environment never reaches a program that holds privilege.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setChildProcessModifier([] { platform::keepNetworkPrivilegeAcrossExec(); });
    process.start();
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {false, {}, QStringLiteral("ip %1 did not finish").arg(arguments.join(u' '))};
    }
    const auto output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return {false, output,
                QStringLiteral("ip %1: %2")
                    .arg(arguments.join(u' '),
                         QString::fromLocal8Bit(process.readAllStandardError()).trimmed())};
    }
    return {true, output, {}};
}

} // namespace tovani::provider
