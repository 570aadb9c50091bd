/*
 * Meters what discovery may cost: datagrams spend tokens that elapsed time refills, and a table of
 * start times per address spaces out connections.
 */
#include "engine/lpd/LpdGate.h"

#include <algorithm>

namespace qfdl {

bool LpdGate::admit_datagram(double now) {
    if (!started_) {
        started_ = true;
        refilled_at_ = now;
    }
    // A clock that steps back refills nothing.
    if (now > refilled_at_) {
        tokens_ = std::min(limits_.datagram_burst, tokens_ + (now - refilled_at_) * limits_.datagrams_per_second);
        refilled_at_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

bool LpdGate::admit_peer(const std::string& address, double now) {
    if (auto it = last_started_.find(address); it != last_started_.end()) {
        if (now - it->second < limits_.peer_interval) return false;
        it->second = now;
        return true;
    }
    // Expired entries are swept only once the table is full; if that frees none, the new address
    // is refused.
    if (last_started_.size() >= limits_.max_peers) forget_expired(now);
    if (last_started_.size() >= limits_.max_peers) return false;
    last_started_.emplace(address, now);
    return true;
}

void LpdGate::forget_expired(double now) {
    std::erase_if(last_started_, [&](const auto& entry) { return now - entry.second >= limits_.peer_interval; });
}

}  // namespace qfdl
