#include "platform/os/journal_stream.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace tovani::platform {

UniqueFd openJournalStream(const QString& identifier, const QString& socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path)) {
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (stream.get() < 0 || ::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof(address)) != 0) {
        return {};
    }
    ::shutdown(stream.get(), SHUT_RD);
    // The stream's header, one field a line: identifier, unit (none), priority
    // (informational), no level prefixes, and no copies to syslog, the kernel
    // log or the console. A line break in the name would shift the fields.
    QByteArray name = identifier.toUtf8();
    name.replace('\n', ' ');
    const QByteArray header = name + QByteArrayLiteral("\n\n6\n0\n0\n0\n0\n");
    qsizetype written = 0;
    while (written < header.size()) {
        const auto sent = ::send(stream.get(), header.constData() + written,
                                 size_t(header.size() - written), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return {};
        }
        written += sent;
    }
    return stream;
}

} // namespace tovani::platform
