#include "fuzz/fuzz_check.h"
#include "platform/netext/wire/provider_channel.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

using tovani::platform::ProviderChannel;

namespace {

constexpr int maxRounds = 1000;

// What the wire format allows to be read from `bytes`: whole frames, in order, up to
// the first one that is too large or not a JSON object.
QList<QJsonObject> framesIn(const QByteArray& bytes) {
    QList<QJsonObject> frames;
    qsizetype at = 0;
    while (bytes.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        if (length > ProviderChannel::maxFrameSize || bytes.size() - at - 4 < qsizetype(length)) {
            break;
        }
        const QJsonDocument document = QJsonDocument::fromJson(bytes.mid(at + 4, length));
        if (!document.isObject()) {
            break;
        }
        frames.append(document.object());
        at += 4 + qsizetype(length);
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    tovani::fuzz::quietQtLog();
    return 0;
}

// Any bytes from the peer, then the end of the connection: the channel hands out exactly
// the frames the wire format allows, and reports its end once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    auto* socket = new QLocalSocket;
    FUZZ_CHECK(socket->setSocketDescriptor(ends[0]));
    ProviderChannel channel(socket);
    QList<QJsonObject> received;
    int closed = 0;
    QObject::connect(&channel, &ProviderChannel::frameReceived,
                     [&](const QJsonObject& frame) { received.append(frame); });
    QObject::connect(&channel, &ProviderChannel::closed, [&] { ++closed; });

    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(ends[1], data + written, size - written);
        FUZZ_CHECK(n > 0);
        written += std::size_t(n);
    }
    ::close(ends[1]);
    for (int round = 0; round < maxRounds && closed == 0; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    FUZZ_CHECK(closed == 1);
    FUZZ_CHECK(received == framesIn(tovani::fuzz::bytes(data, size)));
    QCoreApplication::processEvents();
    FUZZ_CHECK(closed == 1);
    return 0;
}
