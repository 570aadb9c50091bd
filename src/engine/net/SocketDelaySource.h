#pragma once
// Delay readings for the automatic upload rate from the event loop's peer
// sockets: the system's smoothed round trip of each connection that has sent
// at least a full segment since its last sample. Loop thread only.

#include "engine/net/RawServer.h"
#include "engine/net/UploadRateController.h"
#include "platform/tcp_delay.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qfdl {

class SocketDelaySource : public DelaySource {
public:
    using RoundTripQuery = std::function<std::optional<platform::TcpRoundTrip>(platform::SocketHandle)>;

    // `rawserver` must outlive this object; `query` asks the system (tests
    // pass their own).
    explicit SocketDelaySource(const RawServer& rawserver, RoundTripQuery query = platform::tcp_round_trip);

    // Peers at the addresses `on_lan` names are left out: their bytes do not
    // cross the player's line (the rate limit lets them pass) and their round
    // trips say nothing of its queue.
    void set_lan(std::function<bool(const std::string& ip)> on_lan) { on_lan_ = std::move(on_lan); }

    DelayReading read() override;

    // A connection that sent less since its last sample has had too few of its
    // segments acknowledged for its smoothed round trip to be current (an idle
    // connection's estimate may date from before the queue changed).
    static constexpr std::uint64_t bytes_per_sample = 1500;

private:
    struct Tracked {
        std::weak_ptr<SingleSocket> socket;
        std::uint64_t id;
        std::uint64_t counted = 0;   // bytes_sent at the last reading
        std::uint64_t received = 0;  // bytes_received at the last reading
        std::uint64_t sampled = 0;   // bytes_sent at the last sample
    };

    const RawServer& rawserver_;
    RoundTripQuery query_;
    std::function<bool(const std::string& ip)> on_lan_;
    std::unordered_map<const SingleSocket*, Tracked> tracked_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qfdl
