#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QStringList>

#include <QtEndian>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/network_namespace.h"
#include "testsupport/run_sync.h"

namespace tovani::testing {

// The world outside the host, for leak tests run inside a NetworkNamespace: a
// second network namespace joined to the test's by a veth pair ("uplink" here,
// "wan" there) that holds the local network's router and resolver (10.9.0.1,
// 2001:db8:9::1), default routes through it, and a sniffer on its end of the
// link that sees every IP packet leaving the host by the uplink.
class OutsideNetwork {
public:
    struct Packet {
        QHostAddress destination;
        int protocol = 0;
        int port = 0;
        QByteArray payload;
    };

    static inline const QHostAddress router{QStringLiteral("10.9.0.1")};
    static inline const QHostAddress router6{QStringLiteral("2001:db8:9::1")};

    OutsideNetwork() = default;
    OutsideNetwork(const OutsideNetwork&) = delete;
    OutsideNetwork& operator=(const OutsideNetwork&) = delete;

    ~OutsideNetwork() {
        if (sniffer_ >= 0) {
            ::close(sniffer_);
        }
        if (outside_ >= 0) {
            ::close(outside_);
        }
    }

    bool start() {
        // A thread of its own enters the new namespace; the process stays in the test's.
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) == 0) {
                outside_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            }
        }).join();
        if (outside_ < 0) {
            return false;
        }
        const auto host = QString::number(::getpid());
        const bool outsideReady = inside([&] {
            return ip({"link", "set", "lo", "up"}) &&
                   ip({"link", "add", "wan", "type", "veth", "peer", "name", "uplink", "netns",
                       host}) &&
                   ip({"address", "add", "10.9.0.1/24", "dev", "wan"}) &&
                   ip({"-6", "address", "add", "2001:db8:9::1/64", "dev", "wan", "nodad"}) &&
                   ip({"link", "set", "wan", "up"}) && openSniffer();
        });
        return outsideReady && ip({"link", "set", "uplink", "addrgenmode", "none"}) &&
               ip({"address", "add", "10.9.0.2/24", "dev", "uplink"}) &&
               ip({"-6", "address", "add", "2001:db8:9::2/64", "dev", "uplink", "nodad"}) &&
               ip({"link", "set", "uplink", "up"}) &&
               ip({"route", "add", "default", "via", "10.9.0.1"}) &&
               ip({"-6", "route", "add", "default", "via", "2001:db8:9::1"}) && waitUntil([] {
                   return !NetworkNamespace::run({QStringLiteral("link"), QStringLiteral("show"),
                                                  QStringLiteral("uplink")})
                               .output.contains(QStringLiteral("NO-CARRIER"));
               });
    }

    // Routes the local network pushes to the host (DHCP's classless routes, a
    // router advertisement's route information): more specific than a default.
    bool pushRoutes() {
        return ip({"route", "add", "198.51.100.0/24", "via", "10.9.0.1"}) &&
               ip({"-6", "route", "add", "2001:db8:5::/48", "via", "2001:db8:9::1"});
    }

    // Lets go of the packets seen so far.
    void forget() {
        drain();
        seen_.clear();
    }

    // Whether any packet seen so far matches.
    bool saw(const std::function<bool(const Packet&)>& matches) {
        drain();
        return std::any_of(seen_.begin(), seen_.end(), matches);
    }
    bool sawPayload(const QByteArray& marker) {
        return saw([&](const Packet& packet) { return packet.payload.contains(marker); });
    }
    bool sawPort(int port) {
        return saw([&](const Packet& packet) { return packet.port == port; });
    }

    // Sends a datagram the filter lets out (to the router, directly reached)
    // and waits for it: whatever left before it has been seen by then.
    bool fence() {
        const auto marker = QByteArray("fence-") + QByteArray::number(++fences_);
        sendUdp(router, 9, marker);
        return waitUntil([&] { return sawPayload(marker); });
    }

    // One datagram, with a socket mark and bound to a device when given; the
    // sender's error (a filter's refusal) is ignored.
    static void sendUdp(const QHostAddress& to, quint16 port, const QByteArray& payload,
                        quint32 mark = 0, const QByteArray& device = {}) {
        const int fd = open(to, SOCK_DGRAM, mark, device);
        if (fd < 0) {
            return;
        }
        sockaddr_storage address{};
        const auto length = fill(address, to, port);
        [[maybe_unused]] const auto sent =
            ::sendto(fd, payload.constData(), size_t(payload.size()), 0,
                     reinterpret_cast<sockaddr*>(&address), length);
        ::close(fd);
    }

    // Starts a TCP connection (its first segment leaves at once) and drops it.
    static void openTcp(const QHostAddress& to, quint16 port) {
        const int fd = open(to, SOCK_STREAM | SOCK_NONBLOCK, 0, {});
        if (fd < 0) {
            return;
        }
        sockaddr_storage address{};
        const auto length = fill(address, to, port);
        [[maybe_unused]] const auto started =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::close(fd);
    }

private:
    static int open(const QHostAddress& to, int type, quint32 mark, const QByteArray& device) {
        const int family = to.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
        const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        if (fd >= 0 && mark != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
        }
        if (fd >= 0 && !device.isEmpty()) {
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(),
                         socklen_t(device.size()));
        }
        return fd;
    }

    static socklen_t fill(sockaddr_storage& storage, const QHostAddress& to, quint16 port) {
        if (to.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(port);
            const auto bytes = to.toIPv6Address();
            std::copy(std::begin(bytes.c), std::end(bytes.c), address->sin6_addr.s6_addr);
            return sizeof(sockaddr_in6);
        }
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        address->sin_addr.s_addr = htonl(to.toIPv4Address());
        return sizeof(sockaddr_in);
    }

    // Runs `work` on a thread inside the outside namespace.
    bool inside(const std::function<bool()>& work) {
        bool done = false;
        std::thread([&] { done = ::setns(outside_, CLONE_NEWNET) == 0 && work(); }).join();
        return done;
    }

    // `ip` in the calling thread's network namespace.
    static bool ip(const QStringList& arguments) {
        const auto program = NetworkNamespace::ip().toLocal8Bit();
        QList<QByteArray> copies;
        for (const auto& argument : arguments) {
            copies.append(argument.toLocal8Bit());
        }
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> argv{const_cast<char*>(program.constData())};
            for (auto& copy : copies) {
                argv.push_back(copy.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    bool openSniffer() {
        sniffer_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = int(::if_nametoindex("wan"));
        return sniffer_ >= 0 && link.sll_ifindex > 0 &&
               ::bind(sniffer_, reinterpret_cast<sockaddr*>(&link), sizeof(link)) == 0;
    }

    void drain() {
        char buffer[65536];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            const auto got = ::recvfrom(sniffer_, buffer, sizeof(buffer), 0,
                                        reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) {
                return;
            }
            if (from.sll_pkttype != PACKET_OUTGOING) {
                if (auto packet = parse(ntohs(from.sll_protocol), QByteArray(buffer, int(got)))) {
                    seen_.append(*packet);
                }
            }
        }
    }

    static std::optional<Packet> parse(int type, const QByteArray& bytes) {
        const auto* data = reinterpret_cast<const quint8*>(bytes.constData());
        Packet packet;
        int transport = 0;
        if (type == ETH_P_IP && bytes.size() >= 20) {
            packet.destination = QHostAddress(qFromBigEndian<quint32>(data + 16));
            packet.protocol = data[9];
            transport = (data[0] & 0x0f) * 4;
        } else if (type == ETH_P_IPV6 && bytes.size() >= 40) {
            packet.destination = QHostAddress(data + 24);
            packet.protocol = data[6];
            transport = 40;
        } else {
            return std::nullopt;
        }
        int header = 0;
        if (packet.protocol == IPPROTO_UDP && bytes.size() >= transport + 8) {
            header = 8;
        } else if (packet.protocol == IPPROTO_TCP && bytes.size() >= transport + 20) {
            header = (data[transport + 12] >> 4) * 4;
        }
        if (header > 0) {
            packet.port = qFromBigEndian<quint16>(data + transport + 2);
        }
        packet.payload = bytes.mid(transport + header);
        return packet;
    }

    int outside_ = -1;
    int sniffer_ = -1;
    int fences_ = 0;
    QList<Packet> seen_;
};

} // namespace tovani::testing
