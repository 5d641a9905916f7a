// A tunnel's network set-up run by whichever user starts this program, for
// tests of what one user's set-up does to another's. Reads one command a line
// and answers each with one line:
//   set-up          "ok" or "refused: <why>"
//   end requested   "ended" or "unfinished: <why>" (also "end unexpected")
// Arguments: <owner folder> <runtime folder> [<user>, this process's by default].

#include <QCoreApplication>

#include <unistd.h>

#include <iostream>
#include <string>

#include "provider/tunnel_network.h"

using tovani::provider::TunnelNetwork;
using tovani::provider::TunnelNetworkSettings;

namespace {

const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun",)"
    R"("mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]}}],"outbounds":[]})");

void answer(const QString& line) {
    std::cout << "answer: " << QString(line).replace(u'\n', u' ').toStdString() << std::endl;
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
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "set-up") {
            const auto refused = network.setUp(settings);
            answer(refused ? QStringLiteral("refused: ") + *refused : QStringLiteral("ok"));
        } else if (command == "end requested" || command == "end unexpected") {
            const auto unfinished =
                network.tearDown(command == "end requested" ? TunnelNetwork::Ending::requested
                                                            : TunnelNetwork::Ending::unexpected);
            answer(unfinished ? QStringLiteral("unfinished: ") + unfinished->reason
                              : QStringLiteral("ended"));
        } else {
            answer(QStringLiteral("unknown command"));
        }
    }
    return 0;
}
