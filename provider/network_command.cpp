/*
 * Runs one program to its end and turns every way it can end into an Outcome. run() passes no
 * input, while script() first checks all its lines and then feeds them as one block; both go
 * through start(), which blocks the calling thread while it waits for the program to start and
 * then to finish, each wait with its own limit.
 */
#include "provider/network_command.h"

#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstring>

#include "platform/netext/linux/network_privilege.h"
#include "platform/os/inherited_descriptors.h"
#include "provider/provider_log.h"

namespace tovani::provider {

namespace {

// One netlink transaction; it answers at once unless the system is in trouble.
constexpr int kTimeoutMs = 5000;

// Goes by Unicode category, so it catches not only newline, tab and NUL but also the separators
// U+2028 and U+2029.
bool isControl(QChar character) {
    const auto category = character.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

// sigabbrev_np gives null for a number it doesn't know, and the text then has the number alone: 9
// reads "signal 9 (SIGKILL)".
QString signalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation
               ? QStringLiteral("signal %1 (SIG%2)").arg(signal).arg(QLatin1String(abbreviation))
               : QStringLiteral("signal %1").arg(signal);
}

NetworkCommand::Outcome start(const QString& program, const QStringList& arguments,
                              const QByteArray& input) {
    const auto name = QFileInfo(program).fileName();
    const auto described = QStringLiteral("%1 %2").arg(name, arguments.join(u' '));
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The user's environment never reaches a program that holds privilege.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    // Runs in the child between fork and exec, so it changes the child and not the provider. Only
    // calls that are safe after a fork belong here.
    process.setChildProcessModifier([] {
        platform::closeInheritedDescriptorsAtExec();
        platform::keepNetworkPrivilegeAcrossExec();
    });
    process.start();
    if (!process.waitForStarted(kTimeoutMs)) {
        return {
            false, {}, QStringLiteral("%1 cannot be started: %2").arg(name, process.errorString())};
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    // Closed even without input: a program that reads its standard input to the end would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        // Reaps the killed child before the QProcess is destroyed.
        process.waitForFinished();
        return {false, {}, QStringLiteral("%1 did not finish").arg(described)};
    }
    const auto output = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Checked ahead of the exit code, which holds a status only after a normal exit.
    if (process.exitStatus() != QProcess::NormalExit) {
        // Qt gives the signal's number as the exit code of a process a signal ended.
        return {false, output,
                QStringLiteral("%1: ended by %2").arg(described, signalName(process.exitCode()))};
    }
    if (process.exitCode() != 0) {
        // A program that fails silently still gets a problem text, made from its status.
        const auto errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return {false, output,
                QStringLiteral("%1: %2").arg(
                    described, errors.isEmpty()
                                   ? QStringLiteral("exited with status %1").arg(process.exitCode())
                                   : errors)};
    }
    return {true, output, {}};
}

} // namespace

NetworkCommand::Outcome NetworkCommand::run(const QString& program, const QStringList& arguments) {
    return start(program, arguments, {});
}

NetworkCommand::Outcome NetworkCommand::script(const QString& program, const QStringList& arguments,
                                               const QStringList& lines) {
    // Every line is checked before the program starts, so a bad last line can't leave the earlier
    // ones applied.
    for (const auto& line : lines) {
        if (std::any_of(line.begin(), line.end(), isControl)) {
            // The refused line is percent-encoded, so a newline in it shows as %0A and the message
            // stays on one line.
            const auto problem =
                QStringLiteral("%1: a line holds a control character; nothing ran: %2")
                    .arg(QFileInfo(program).fileName(),
                         QString::fromLatin1(line.toUtf8().toPercentEncoding(" :/.-_")));
            // Logged here too: a batch whose failures are ignored does not report it.
            qCWarning(lcProvider).noquote() << problem;
            return {false, {}, problem};
        }
    }
    // The last line gets its newline too: "a" and "b" become "a\nb\n". An empty list still sends a
    // single newline.
    return start(program, arguments, (lines.join(u'\n') + u'\n').toUtf8());
}

} // namespace tovani::provider
