#pragma once
// The most a LAN can make us do through local discovery: a budget of
// datagrams read per second (a token bucket), and at most one connection
// started per peer address in each interval, whatever ports it names (one
// connection per address is the rule anyway, and a LAN host may not turn us
// into its port scanner). Anyone on the LAN can
// send announces, so every bound is fixed and its memory too. Times are
// seconds on the caller's clock; one thread at a time.

#include <cstddef>
#include <string>
#include <unordered_map>

namespace qfdl {

struct LpdLimits {
    double datagrams_per_second = 20;  // the bucket's refill
    double datagram_burst = 20;        // the bucket's depth
    double peer_interval = 60;         // between two connections to one address
    std::size_t max_peers = 256;       // addresses remembered for the interval
};

class LpdGate {
public:
    explicit LpdGate(LpdLimits limits = {}) : limits_(limits), tokens_(limits.datagram_burst) {}

    // Whether a datagram that came in at `now` may be read; spends a token.
    bool admit_datagram(double now);
    // Whether a connection to `address` may start at `now`; remembers it for
    // the interval. An address past the memory's bound waits until an older
    // one's interval ends.
    bool admit_peer(const std::string& address, double now);

private:
    void forget_expired(double now);

    LpdLimits limits_;
    double tokens_;
    double refilled_at_ = 0;
    bool started_ = false;
    std::unordered_map<std::string, double> last_started_;  // address → when
};

}  // namespace qfdl
