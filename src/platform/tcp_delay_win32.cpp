#include <winsock2.h>

#include "platform/tcp_delay.h"

#include <cstddef>
#include <cstdint>

namespace qfdl::platform {
namespace {

// SIO_TCP_INFO and TCP_INFO_v0 (Windows 10 version 1703, mstcpip.h) are hidden
// from a build that targets Windows 7, so they are declared here with the
// layout the system fills: _WSAIORW(IOC_VENDOR, 39).
constexpr DWORD kSioTcpInfo = IOC_IN | IOC_OUT | IOC_VENDOR | 39;

struct TcpInfoV0 {
    std::int32_t State;  // TCPSTATE
    std::uint32_t Mss;
    std::uint64_t ConnectionTimeMs;
    std::uint8_t TimestampsEnabled;  // BOOLEAN
    std::uint32_t RttUs;
    std::uint32_t MinRttUs;
    std::uint32_t BytesInFlight;
    std::uint32_t Cwnd;
    std::uint32_t SndWnd;
    std::uint32_t RcvWnd;
    std::uint32_t RcvBuf;
    std::uint64_t BytesOut;
    std::uint64_t BytesIn;
    std::uint32_t BytesReordered;
    std::uint32_t BytesRetrans;
    std::uint32_t FastRetrans;
    std::uint32_t DupAcksIn;
    std::uint32_t TimeoutEpisodes;
    std::uint8_t SynRetrans;
};
static_assert(offsetof(TcpInfoV0, RttUs) == 20 && offsetof(TcpInfoV0, MinRttUs) == 24 && sizeof(TcpInfoV0) == 88,
              "TCP_INFO_v0 layout");

}  // namespace

std::optional<TcpRoundTrip> tcp_round_trip(SocketHandle socket) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    // Older systems refuse the control code (WSAEOPNOTSUPP or WSAEINVAL).
    if (WSAIoctl(static_cast<SOCKET>(socket), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0) {
        return std::nullopt;
    }
    if (returned < offsetof(TcpInfoV0, MinRttUs) + sizeof info.MinRttUs || info.RttUs == 0) return std::nullopt;
    TcpRoundTrip result;
    result.smoothed = info.RttUs / 1e6;
    result.minimum = info.MinRttUs != 0 ? info.MinRttUs / 1e6 : result.smoothed;
    return result;
}

}  // namespace qfdl::platform
