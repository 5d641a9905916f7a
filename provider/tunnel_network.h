#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "provider/kernel_set_up.h"
#include "provider/network_owner_folder.h"
#include "provider/tunnel_network_settings.h"

namespace tovani::provider {

// The host network around a running tunnel: the TUN device (persistent and
// owned by the user, so the engine can attach to it without privilege), its
// address and MTU; policy rules that send the networks the configuration
// reaches directly (private, link-local, multicast) to the main table and
// everything else, IPv4 and IPv6, to the tunnel's table, apart from sockets
// carrying the engine's mark (its own connections). IPv6 is refused in that
// table: the engine carries none. A filter (TunnelFilter) drops what would
// still leave another way, and keeps name lookups inside; the tunnel's DNS is
// also set in systemd-resolved when it runs.
//
// One tunnel owns the set-up at a time, of any user when its privilege
// reaches the host's network: it holds the lock of the owner folder
// (NetworkOwnerFolder) for as long as its set-up is in place, and nothing
// touches a set-up whose owner lives. The folder holds nothing but the lock.
// A running tunnel remembers what it added and its end undoes exactly that.
// An ended set-up (the lock free) is read from the kernel (KernelSetUp), which
// also says whose it is: the user its TUN device and its filter name lifts it
// at a start or clean-up, another user is refused naming that user, and what
// names no user (tagged rules and routes alone) is lifted by whoever starts.
// Rules and routes go by their full selectors, never by priority alone.
//
// Kill switch: a tunnel that ends without being asked to while the file
// `keepFilter` exists (the on-demand rule is on) keeps its filter, so nothing
// leaves in the clear until a tunnel of the same user is back, or a clean-up
// without that file removes it.
class TunnelNetwork {
public:
    // Socket mark of the engine's own connections, and the routing table of the tunnel.
    static constexpr quint32 engineMark = 0x746e;
    static constexpr int routingTable = 29806;
    // Priorities of the rules: the engine's own sockets to main, the tunnel's
    // resolver into the tunnel, the directly reached networks to main, then
    // everything else but the engine's own into the tunnel.
    static constexpr int engineRulePriority = 5208;
    static constexpr int resolverRulePriority = 5209;
    static constexpr int directRulePriority = 5210;
    static constexpr int tunnelRulePriority = 5211;
    // The routing protocol number the tunnel's rules and routes carry: the
    // kernel matches it when one is removed, so a rule of someone else's that
    // the selector also covers is never taken for the tunnel's.
    static constexpr int routeProtocol = 116;

    struct Files {
        // Where the owner lock is.
        QString ownerFolder;
        NetworkOwnerFolder::Kind kind = NetworkOwnerFolder::Kind::userPrivate;
        // While it exists, an unexpected end keeps the filter.
        QString keepFilter;

        // The files of the tunnel of configuration `name`, with the owner lock
        // in the user's private runtime folder.
        static Files in(const QString& runtimeFolder, const QString& name);
        // The same with the owner lock in the machine-wide `ownerFolder`.
        static Files machineWide(const QString& ownerFolder, const QString& runtimeFolder,
                                 const QString& name);
        // The files for this process: machine-wide (the installed folder) when
        // it starts with raised privilege or holds network privilege on the
        // host; else the runtime folder's. Outside raised privilege,
        // TOVANI_NETWORK_OWNER_FOLDER names a machine-wide folder instead (tests).
        static Files forThisProcess(const QString& runtimeFolder, const QString& name);
        // Whether `name` may name a configuration: letters, digits, `_`, `.`
        // and `-`, starting with neither of the last two, so that its files
        // are plain names in the runtime folder.
        static bool isConfigurationName(const QString& name);
    };

    enum class Ending { requested, unexpected };

    // What an end left of the set-up: what stays, or why the kernel cannot
    // tell; `reason` says so with what removes it. `needsAdministrator`: this
    // user's next connect or clean-up cannot remove it, root's clean-up can.
    struct LeftBehind {
        QString what;
        QString reason;
        bool needsAdministrator = false;
    };

    // Another tunnel that holds the computer's network set-up.
    struct Holder {
        // The user the kernel names for it; none when it names none.
        std::optional<uid_t> user;
        // It runs or is being set up; else it is an ended tunnel's set-up.
        bool live = false;
    };

    // Why a set-up did not happen: `heldBy` when another tunnel holds the set-up.
    struct Refusal {
        QString reason;
        std::optional<Holder> heldBy;
    };

    // What of this user's ended set-up a clean-up left: nothing (but a filter
    // the kill switch keeps; also when another tunnel holds the set-up and
    // nothing of this user's is in place); some, or the kernel cannot tell,
    // which a later clean-up of this user's can remove; some that only the
    // administrator's clean-up can, as another user's set-up is in place with it.
    enum class Leftovers { nothing, forUser, forAdministrator };

    TunnelNetwork(Files files, uint ownerUserId);
    ~TunnelNetwork();
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Takes ownership, removes what this user's earlier tunnel left, then sets
    // everything up for `settings`. Nothing when it is in place, else why not
    // (and nothing it added is left, apart from a filter an unexpected end
    // keeps). Refused while another tunnel lives, or another user's set-up is in place.
    std::optional<Refusal> setUp(const TunnelNetworkSettings& settings);
    // Removes everything this tunnel set up (an unexpected end under the kill
    // switch: all but the filter) and lets ownership go; without a set-up of its
    // own, a requested end removes what an ended tunnel of this user left. Safe
    // to call at any time and more than once. Nothing when the kernel shows all
    // of it gone, else what stayed: it is still this user's.
    std::optional<LeftBehind> tearDown(Ending ending = Ending::requested);
    // All of the set-up is in place (the device up, the filter and the rule
    // that routes into the device there) and a process, the engine, holds the
    // device. Asked of the kernel over netlink; no program runs.
    bool isInPlace() const;
    // What of this tunnel's set-up the kernel shows removed or changed under
    // it ("the device tovani-tun was removed"); nothing while all of it is
    // there, while nothing is set up, or while the kernel cannot be read.
    std::optional<QString> whatWasRemoved() const;
    std::optional<TunnelNetworkSettings> settings() const { return settings_; }
    // Lets only the owner reach the engine's loopback `ports` (those of its
    // current run) while the set-up is in place; nothing when done, else why not.
    std::optional<QString> guardEnginePorts(const QList<quint16>& ports) const;

    // Removes what an ended tunnel of this user left, waiting up to `wait`
    // for a held owner lock. A filter kept by the kill switch stays while the
    // kill-switch file of any configuration of this user's exists; another
    // tunnel's set-up stays. What of this user's is left, and the log says why.
    static Leftovers removeLeftovers(const Files& files, uint ownerUserId,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // For an administrator: removes what ended tunnels of any user left in
    // this network namespace, kill-switch filters included, and whatever an
    // earlier version left in the folder; says what it removed and whose.
    // Takes the machine back whatever holds the lock: a lock no running
    // provider holds gets a fresh folder in its place (see NetworkOwnerFolder);
    // a tunnel whose provider holds a lock is live or being set up: nothing
    // of its user's is lifted, nor the rules, and it is named with its
    // provider's pid. False when something could not be removed or a live
    // tunnel stays.
    static bool removeEveryUsersLeftovers(const Files& files);

private:
    // What this tunnel added, kept in memory: its end undoes exactly that.
    struct Added {
        QString device;
        bool filter = false;
        // Per address family ("-4", "-6"): the `ip` lines that undo each rule
        // and route added, in the order added.
        QStringList undo4;
        QStringList undo6;

        QStringList& undo(const QString& family);
    };
    // What the kernel shows of this tunnel's set-up.
    struct Seen {
        // What of it is gone; empty when all of it is there.
        QString removed;
        // Why the kernel cannot be read; empty when it can.
        QString unreadable;
        // A process holds the device.
        bool attached = false;
    };
    Seen seen() const;

    // Why an ended set-up cannot be lifted.
    struct Lift {
        // `othersOnly`: what is in place is another user's alone.
        enum class Kind { ownerLives, othersOnly, refused };
        Kind kind = Kind::refused;
        QString reason;
        // The tunnel that holds the set-up (`ownerLives`, `othersOnly`, and
        // `refused` when another user's set-up is in place with this user's).
        std::optional<Holder> heldBy;
    };
    // What of this user's ended set-up a lift left, and why.
    struct Outcome {
        Leftovers left = Leftovers::nothing;
        QString reason;
    };

    std::optional<QString> build(const TunnelNetworkSettings& settings);
    // Removes the rules, routes and device this tunnel added (the device only
    // while it is this user's TUN device); the filter stays.
    void removeAdded();
    // Runs `steps` of one family in one batch, each undo line kept before it
    // runs; what did not run is taken off again.
    std::optional<QString> addSteps(const QString& family,
                                    const QList<std::pair<QString, QString>>& steps);
    // Opens the owner folder and takes the lock; what the kernel shows of an
    // ended set-up this user may lift, or why not. Refused while another
    // provider holds an owner lock (RunningProviders), waited for up to
    // `wait`. A device still open is waited for once (`engineWaitedFor`
    // then), without the lock.
    std::variant<KernelSetUp, Lift>
    takeOwnership(std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                  bool engineWaitedFor = false);
    // Whether the device `device` is let go (closed, or gone) within a leaving
    // engine's time; one held longer is a live tunnel's.
    static bool letGo(const QString& device);
    // Removes this user's ended set-up (all but a filter the kill switch keeps,
    // when `honourKillSwitch`); what of it stays, and why.
    static Outcome liftLeftovers(const Files& files, uint ownerUserId, bool honourKillSwitch,
                                 std::chrono::milliseconds wait);
    void releaseOwnership();

    Files files_;
    uint ownerUserId_;
    // Open and locked while this tunnel owns the set-up.
    std::optional<NetworkOwnerFolder> folder_;
    Added added_;
    std::optional<TunnelNetworkSettings> settings_;
};

} // namespace tovani::provider
