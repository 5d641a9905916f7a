// A tunnel's network set-up run by whichever user starts this program, for
// tests of what one user's set-up does to another's. Reads one command a line
// and answers each with one line:
//   set-up          "ok" or "refused: <why>"
//   attach          "attached" once the tunnel's device is open, as an engine
//                   holds it, or "not attached: <why>"
//   end requested   "ended" or "unfinished (<remedy>): <why>", the remedy as the
//                   provider's down state names it (also "end unexpected")
// Arguments: <owner folder> <runtime folder> [<user>, this process's by default].

#include <QCoreApplication>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/netext/wire/provider_frames.h"
#include "platform/os/unique_fd.h"
#include "provider/tunnel_network.h"

namespace frames = tovani::platform::provider_frames;
using tovani::platform::UniqueFd;
using tovani::provider::TunnelNetwork;
using tovani::provider::TunnelNetworkSettings;

namespace {

const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun",)"
    R"("mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]}}],"outbounds":[]})");

void answer(const QString& line) {
    std::cout << "answer: " << QString(line).replace(u'\n', u' ').toStdString() << std::endl;
}

// Opens the TUN device `name` as an engine does: the kernel then reports its carrier.
UniqueFd attach(const QString& name, QString& problem) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
    if (fd.get() < 0 || ::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
        problem = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        std::cerr << "usage: tunnel_user <owner folder> <runtime folder> [<user>]\n";
        return 2;
    }
    const auto files = TunnelNetwork::Files::machineWide(arguments.at(1), arguments.at(2),
                                                         QStringLiteral("configuration"));
    const uint user = arguments.size() > 3 ? arguments.at(3).toUInt() : ::getuid();
    const auto settings =
        std::get<TunnelNetworkSettings>(TunnelNetworkSettings::fromConfig(kConfig));
    TunnelNetwork network(files, user);
    UniqueFd engine;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "set-up") {
            const auto refused = network.setUp(settings);
            answer(refused ? QStringLiteral("refused: ") + refused->reason : QStringLiteral("ok"));
        } else if (command == "attach") {
            QString problem;
            engine = attach(settings.device, problem);
            answer(engine.get() >= 0 ? QStringLiteral("attached")
                                     : QStringLiteral("not attached: ") + problem);
        } else if (command == "end requested" || command == "end unexpected") {
            const auto unfinished =
                network.tearDown(command == "end requested" ? TunnelNetwork::Ending::requested
                                                            : TunnelNetwork::Ending::unexpected);
            answer(unfinished
                       ? QStringLiteral("unfinished (%1): %2")
                             .arg(unfinished->needsAdministrator ? frames::remedyAdministrator
                                                                 : frames::remedyReconnect,
                                  unfinished->reason)
                       : QStringLiteral("ended"));
        } else {
            answer(QStringLiteral("unknown command"));
        }
    }
    return 0;
}
