/*
 * Answers from the file system alone: a lock file tells whether a process runs, and the mere
 * presence of an empty regular file tells the give-up of one configuration. Nothing is cached, so
 * each question sees the state of that moment.
 */
#include "platform/netext/linux/supervisor_record.h"

#include <QDir>
#include <QFile>
#include <QLockFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tovani::platform {

namespace {

const QString kGaveUpSuffix = QStringLiteral(".gave-up");

} // namespace

SupervisorRecord::SupervisorRecord(QString runtimeFolder) : folder_(std::move(runtimeFolder)) {}

QString SupervisorRecord::lockPath() const {
    return QDir(folder_).filePath(QStringLiteral("supervisor.lock"));
}

QString SupervisorRecord::pathOf(const QString& identifier) const {
    return QDir(folder_).filePath(identifier + kGaveUpSuffix);
}

// Signal 0 reaches no one: kill() only tests the pid, so a lock file left by a dead process reads
// as no supervisor.
bool SupervisorRecord::supervisorRuns() const {
    qint64 pid = 0;
    QString host;
    QString application;
    // A pid of another user's is not ours: the supervisor that wrote it died.
    return QLockFile(lockPath()).getLockInfo(&pid, &host, &application) && pid > 0 &&
           ::kill(pid_t(pid), 0) == 0;
}

bool SupervisorRecord::gaveUp(const QString& identifier) const {
    struct stat status {};
    // lstat() examines the entry itself, so a symbolic link fails S_ISREG.
    return ::lstat(QFile::encodeName(pathOf(identifier)).constData(), &status) == 0 &&
           S_ISREG(status.st_mode) && status.st_uid == ::getuid();
}

bool SupervisorRecord::setGaveUp(const QString& identifier, bool gaveUp) const {
    const auto path = QFile::encodeName(pathOf(identifier));
    if (!gaveUp) {
        // An absent marker counts as withdrawn, so withdrawing twice succeeds.
        return ::unlink(path.constData()) == 0 || errno == ENOENT;
    }
    // Without O_EXCL, recording twice succeeds too.
    const int descriptor =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

} // namespace tovani::platform
