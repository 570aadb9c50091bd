/*
 * Decides when one torrent announces itself on the LAN and which heard datagrams name a peer to
 * dial. The caller passes in the time, asks announce_due for a datagram and until_next for the
 * wait, and feeds incoming data to heard. Both directions share next_announce_: a newly heard peer
 * or a changed port brings the next announce forward.
 */
#include "engine/lpd/LocalDiscovery.h"

#include "engine/common/option_values.h"
#include "engine/lpd/LpdAnnounce.h"

#include <algorithm>
#include <utility>

namespace qfdl {

LocalDiscoverySettings LocalDiscoverySettings::from(const Config& config) {
    LocalDiscoverySettings settings;
    settings.enabled = option_int(config, "local_discovery") != 0;
    return settings;
}

bool tracked_on_loopback(std::string_view announce_url) {
    const auto scheme_end = announce_url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view host = announce_url.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    // The path is already cut off, so an '@' in it cannot pass for the end of user information.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
        // In "[::1]:6969" the bracket is at index 4, so three characters remain: "::1".
        host = host.substr(1, host.find(']') - 1);
        return host == "::1";
    }
    host = host.substr(0, host.find(':'));
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lowered == "localhost" || lowered.rfind("127.", 0) == 0;
}

LocalDiscovery::LocalDiscovery(std::string infohash, int port, std::string cookie, LpdLimits limits, LpdGroup group)
    : infohash_(std::move(infohash)), port_(port), cookie_(std::move(cookie)), group_(group), gate_(limits) {}

std::optional<std::string> LocalDiscovery::announce_due(double now) {
    if (next_announce_ && now < *next_announce_) return std::nullopt;
    ++announces_sent_;
    last_announce_ = now;
    // With the first announce at 0, the second is due at 10 and the third at 310.
    next_announce_ = now + (announces_sent_ == 1 ? kSecondAnnounce : kAnnounceInterval);
    return make_lpd_announce(LpdAnnounce{port_, {infohash_}, cookie_}, group_);
}

double LocalDiscovery::until_next(double now) const {
    return next_announce_ ? std::max(0.0, *next_announce_ - now) : 0.0;
}

void LocalDiscovery::set_port(int port) {
    if (port == port_) return;
    port_ = port;
    // last_announce_ stays, but a port change does not wait for kAnswerGap.
    next_announce_.reset();
}

std::optional<LanPeer> LocalDiscovery::heard(std::string_view datagram, const std::string& sender, double now) {
    if (!gate_.admit_datagram(now)) return std::nullopt;
    const std::optional<LpdAnnounce> announce = parse_lpd_announce(datagram);
    if (!announce || announce->cookie == cookie_) return std::nullopt;
    const auto& hashes = announce->infohashes;
    if (std::find(hashes.begin(), hashes.end(), infohash_) == hashes.end()) return std::nullopt;
    // Asked last, so our own announces and those for other torrents do not reach the peer limit.
    if (!gate_.admit_peer(sender, now)) return std::nullopt;
    // With the last announce at 100 and a peer heard at 100.4, the answer is due at 101. The next
    // line only ever moves the due time earlier.
    const double answer_at = last_announce_ ? std::max(now, *last_announce_ + kAnswerGap) : now;
    if (!next_announce_ || answer_at < *next_announce_) next_announce_ = answer_at;
    return LanPeer{sender, announce->port};
}

}  // namespace qfdl
