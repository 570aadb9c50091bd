#pragma once
// Local peer discovery for one torrent: when to announce our listening port
// to the LAN, and which heard announces name a peer worth dialling (ours is
// skipped by its cookie, other torrents and malformed datagrams are dropped,
// the LAN's sway is bounded by an LpdGate). No I/O and no clock of its own:
// LocalDiscoveryService drives it. One thread at a time.

#include "engine/common/value.h"
#include "engine/lpd/LpdAnnounce.h"
#include "engine/lpd/LpdGate.h"

#include <optional>
#include <string>
#include <string_view>

namespace qfdl {

// The engine options local discovery reads, read here only.
struct LocalDiscoverySettings {
    bool enabled = true;

    static LocalDiscoverySettings from(const Config& config);
};

// Whether `announce_url` names a tracker on this host (a loopback address or
// "localhost"): its swarm lives on this machine, so there is no LAN to search
// and discovery stays quiet.
bool tracked_on_loopback(std::string_view announce_url);

// A peer heard on the LAN: the datagram's sender and the port it announced.
struct LanPeer {
    std::string ip;
    int port = 0;
    bool operator==(const LanPeer&) const = default;
};

class LocalDiscovery {
public:
    // Announces go out at start, once more shortly after (a lost datagram or
    // a player whose socket was not up yet costs seconds, not minutes), then
    // every few minutes as the field does, and at once when the port changes.
    // A peer heard for the first time may have joined after our last
    // announce and not know us: we announce again for it, at once but no
    // sooner than kAnswerGap after the previous one.
    static constexpr double kSecondAnnounce = 10;
    static constexpr double kAnnounceInterval = 5 * 60;
    static constexpr double kAnswerGap = 1;

    // `infohash` is the torrent's 20 raw bytes; `cookie` marks our own
    // announces; `group` is the family's group the announces name.
    LocalDiscovery(std::string infohash, int port, std::string cookie, LpdLimits limits = {},
                   LpdGroup group = kLpdGroupIpv4);

    // The datagram to send at `now`, or nothing when no announce is due.
    std::optional<std::string> announce_due(double now);
    // Seconds from `now` until the next announce is due (0 when it is).
    double until_next(double now) const;
    void set_port(int port);
    // The peer to dial that a datagram from `sender` (an address's text) names, or
    // nothing when it is ours, for another torrent, malformed, or over the limits.
    std::optional<LanPeer> heard(std::string_view datagram, const std::string& sender, double now);

private:
    std::string infohash_;
    int port_;
    std::string cookie_;
    LpdGroup group_;
    LpdGate gate_;
    std::optional<double> next_announce_;  // nothing: due at once
    std::optional<double> last_announce_;
    int announces_sent_ = 0;
};

}  // namespace qfdl
