#include "provider/process_identity.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace tovani::provider {

namespace {

// Field 22 of /proc/<pid>/stat, counted from field 3, the first after the
// command's closing parenthesis: the command itself may hold spaces and parentheses.
constexpr int kStartTimeAfterCommand = 22 - 3;

} // namespace

ProcessIdentity ProcessIdentity::current() {
    return of(::getpid()).value_or(ProcessIdentity{::getpid(), 0});
}

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const auto stat = file.read(4096);
    const auto end = stat.lastIndexOf(')');
    if (end < 0) {
        return std::nullopt;
    }
    const auto fields = stat.mid(end + 2).split(' ');
    // A zombie has ended; only its exit status is left to collect.
    if (fields.size() <= kStartTimeAfterCommand || fields.first() == "Z" || fields.first() == "X") {
        return std::nullopt;
    }
    bool ok = false;
    const auto start = fields.at(kStartTimeAfterCommand).toULongLong(&ok);
    return ok ? std::optional(ProcessIdentity{pid, start}) : std::nullopt;
}

bool ProcessIdentity::isAlive() const {
    return of(pid) == *this;
}

} // namespace tovani::provider
