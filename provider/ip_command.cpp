/*
 * Finds iproute2's program and passes it single commands or a batch through NetworkCommand. run()
 * and batch() each look the path up at their first call and keep the answer, even an empty one,
 * for the life of the process. Without a program both return a failed outcome and start nothing.
 */
#include "provider/ip_command.h"

#include <QFileInfo>

namespace tovani::provider {

namespace {

IpCommand::Outcome missing() {
    return {false, {}, QStringLiteral("iproute2's ip program is not installed")};
}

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

bool IpCommand::ipv6Available() {
    return QFileInfo::exists(QStringLiteral("/proc/net/if_inet6"));
}

IpCommand::Outcome IpCommand::run(const QStringList& arguments) {
    static const QString ip = program();
    return ip.isEmpty() ? missing() : NetworkCommand::run(ip, arguments);
}

IpCommand::Outcome IpCommand::batch(const QString& family, const QStringList& lines, bool force) {
    static const QString ip = program();
    if (ip.isEmpty()) {
        return missing();
    }
    QStringList arguments{family};
    if (force) {
        arguments.append(QStringLiteral("-force"));
    }
    arguments << QStringLiteral("-batch") << QStringLiteral("-");
    auto outcome = NetworkCommand::script(ip, arguments, lines);
    // Forced, the outcome is ok whatever the script returned, and its problem text is dropped; a
    // missing program was already reported above.
    return force ? IpCommand::Outcome{true, outcome.output, {}} : outcome;
}

QString IpCommand::number(quint32 value) {
    return QStringLiteral(" %1").arg(value);
}

// 116 becomes " 116" with the quotes: unquoted, the space would merely separate words and be lost.
QString IpCommand::numberInLine(quint32 value) {
    return QStringLiteral("\"%1\"").arg(number(value));
}

} // namespace tovani::provider
