#pragma once
// The bandwidth-delay product of one peer, learnt from its blocks: the
// shortest request-to-block time seen (the round trip without queueing) times
// the best recent delivery rate. Enough requests to cover it keep the peer's
// link busy however far away the peer is.

#include <cstdint>

namespace qfdl {

class BandwidthDelay {
public:
    // A block came in `round_trip` seconds after its request went out, and
    // `delivered` bytes came in from this peer meanwhile (the block included).
    void sample(double now, double round_trip, std::int64_t delivered);

    // Requests of `chunksize` bytes that keep the peer busy: twice the
    // product, so that the pipeline doubles each round trip while the peer
    // can deliver more and keeps one product queued at the peer once it
    // cannot. Zero before the first sample.
    std::int64_t requests(std::int64_t chunksize) const;

    double round_trip() const { return min_round_trip_; }
    double rate() const { return best_rate_; }

    // How long the best rate is kept before a lower sample replaces it.
    static constexpr double rate_window = 2.0;

private:
    double min_round_trip_ = 0.0;  // 0: no sample yet
    double best_rate_ = 0.0;
    double best_rate_at_ = 0.0;
};

}  // namespace qfdl
