/*
 * Turns per-socket byte counters and round-trip queries into one reading for all connected peers
 * off the local network. Each read drops closed sockets, adds up the traffic since the previous
 * read, and queries sockets that have sent enough since their last sample.
 */
#include "engine/net/SocketDelaySource.h"

#include <utility>

namespace qfdl {

SocketDelaySource::SocketDelaySource(const RawServer& rawserver, RoundTripQuery query)
    : rawserver_(rawserver), query_(std::move(query)) {}

DelayReading SocketDelaySource::read() {
    // Entries of closed sockets go first, so that a new socket made at the
    // same address is never taken for an old one.
    std::erase_if(tracked_, [](const auto& entry) { return entry.second.socket.expired(); });
    DelayReading reading;
    int asked = 0;
    int answered = 0;
    for (const std::shared_ptr<SingleSocket>& socket : rawserver_.peer_sockets()) {
        if (!socket->connected || !socket->is_open() || (on_lan_ && on_lan_(socket->ip))) continue;
        auto [found, fresh] = tracked_.try_emplace(socket.get(), Tracked{socket, next_id_});
        Tracked& tracked = found->second;
        if (fresh) ++next_id_;
        const std::uint64_t sent = socket->bytes_sent();
        reading.bytes_sent += static_cast<std::int64_t>(sent - tracked.counted);
        tracked.counted = sent;
        const std::uint64_t received = socket->bytes_received();
        reading.bytes_received += static_cast<std::int64_t>(received - tracked.received);
        tracked.received = received;
        // The mark moves only when the threshold is reached, so small amounts add up over several
        // reads.
        if (sent - tracked.sampled < bytes_per_sample) continue;
        tracked.sampled = sent;
        ++asked;
        if (const std::optional<platform::TcpRoundTrip> round_trip = query_(socket->fileno())) {
            ++answered;
            reading.samples.push_back({tracked.id, round_trip->smoothed});
        }
    }
    // False only when sockets were asked and none answered; a quiet read with nothing to ask still
    // counts as measurable.
    reading.measurable = asked == 0 || answered > 0;
    return reading;
}

}  // namespace qfdl
