#include "platform/tcp_delay.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace qfdl::platform {

std::optional<TcpRoundTrip> tcp_round_trip(SocketHandle socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills a shorter structure; without a smoothed RTT there is nothing to report.
    if (length < offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt || info.tcpi_rtt == 0) return std::nullopt;
    TcpRoundTrip result;
    result.smoothed = info.tcpi_rtt / 1e6;
    const bool has_minimum = length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt &&
                             info.tcpi_min_rtt != 0 && info.tcpi_min_rtt != ~0U;
    result.minimum = has_minimum ? info.tcpi_min_rtt / 1e6 : result.smoothed;
    return result;
}

}  // namespace qfdl::platform
