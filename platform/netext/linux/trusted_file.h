#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <variant>

#include "platform/os/unique_fd.h"

namespace tovani::platform {

// A file opened once, after checking that no user but root can change it: the
// file and every folder from "/" down to it belong to root and no group or
// other user may write them, and no symbolic link on the way is followed.
// Whatever later happens to the path, what is read or run is this very file.
class TrustedFile {
public:
    enum class Kind { data, program };

    // The open file, or why `path` (absolute) is not trusted. `owner`: besides
    // root, the one user whose files count as trusted (root alone by default;
    // tests name themselves).
    static std::variant<TrustedFile, QString> open(const QString& path, Kind kind,
                                                   std::optional<uid_t> owner = std::nullopt);

    // The path it was opened by (for messages only).
    const QString& path() const { return path_; }
    int descriptor() const { return fd_.get(); }

    // Its content, up to `limit` bytes; nothing when it cannot be read or is longer.
    std::optional<QByteArray> read(qsizetype limit) const;
    // Its first `count` bytes (fewer when it is shorter, none when it cannot be
    // read). Like read(), it leaves the descriptor's offset where it was.
    QByteArray head(qsizetype count) const;

    // For a child process between fork and exec: runs this very file (never
    // its path), and returns only when that failed. Async-signal-safe.
    void execute(char* const argv[], char* const envp[]) const noexcept;

private:
    TrustedFile(QString path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    // Reads from the start of the file into `buffer` (pread: the offset
    // stays); how many bytes it holds now, or -1 when the file cannot be read.
    qsizetype fill(QByteArray& buffer) const;

    QString path_;
    UniqueFd fd_;
};

} // namespace tovani::platform
