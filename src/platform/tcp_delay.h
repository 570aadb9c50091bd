#pragma once
// The round-trip times the system's TCP measures on a connected socket: the
// delay signal of the automatic upload rate. Absent where the system does not
// report them (Windows before 10 version 1703, Wine) or the query fails.

#include "platform/socket.h"

#include <optional>

namespace qfdl::platform {

struct TcpRoundTrip {
    double smoothed = 0;  // seconds, the stack's smoothed estimate
    double minimum = 0;   // seconds, the least seen (over minutes or the connection's life)
};

std::optional<TcpRoundTrip> tcp_round_trip(SocketHandle socket);

}  // namespace qfdl::platform
