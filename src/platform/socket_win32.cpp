// Winsock's select takes arrays of sockets, not bit masks; FD_SETSIZE is the
// array length and must be raised before the header is read.
#define FD_SETSIZE 4096
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/ip_address.h"
#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// The default argument is evaluated at the call, so the last Winsock error is picked up right
// after the failure. Functions that return their error directly pass it as `code`.
[[noreturn]] void throw_wsa(const char* what, int code = WSAGetLastError()) {
    throw std::system_error(code, std::system_category(), what);
}

// SOCKET is unsigned and SocketHandle signed, both as wide as a pointer; INVALID_SOCKET has all
// bits set and so corresponds to kInvalidSocket, -1.
SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

// After these codes the connection is still usable and the call can be repeated.
bool is_would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS; }

// Guards the entry points that can be the first to need Winsock: opening a socket, looking up a
// family and creating a poller.
void require_winsock() {
    if (const int code = start_winsock(); code != 0) throw_wsa("WSAStartup", code);
}

// The address of `host` and `port` in `family` (AF_UNSPEC: the system's choice).
detail::SocketAddress socket_address(const std::string& host, int port, int family) {
    if (port < 0 || port > 65535) throw std::system_error(WSAEINVAL, std::system_category(), "port out of range");
    detail::SocketAddress address;
    // The resolver's own code is dropped here; every lookup failure reaches the caller as
    // WSAEHOSTUNREACH with the host name in the text.
    if (detail::resolve_address(host, port, family, false, address) != 0)
        throw std::system_error(WSAEHOSTUNREACH, std::system_category(), "cannot resolve " + host);
    return address;
}

detail::SocketAddress socket_address(const Socket& socket, const std::string& host, int port) {
    return socket_address(host, port, detail::family_code(address_family(socket)));
}

}  // namespace

int no_buffer_space_code() { return WSAENOBUFS; }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // Releases the socket held so far, then empties the source, so that exactly one object is
        // left to close the moved handle.
        close();
        handle_ = std::exchange(other.handle_, kInvalidSocket);
    }
    return *this;
}

void Socket::close() {
    if (handle_ != kInvalidSocket) {
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = kInvalidSocket;
    }
}

Socket open_tcp_socket(AddressFamily family) {
    require_winsock();
    // Not inheritable: a started installer must not hold the engine's sockets.
    const SOCKET handle =
        WSASocketW(detail::family_code(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) throw_wsa("socket");
    return Socket(static_cast<SocketHandle>(handle));
}

// getsockname fails on an unbound socket here; the protocol record tells.
AddressFamily address_family(const Socket& socket) {
    WSAPROTOCOL_INFOW info{};
    int size = sizeof info;
    if (getsockopt(sock_of(socket), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &size) != 0)
        throw_wsa("getsockopt(SO_PROTOCOL_INFO)");
    return info.iAddressFamily == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

AddressFamily connect_family(const std::string& host) {
    // The family is looked up before a socket is opened, so nothing else may have started Winsock
    // yet, and name resolution fails without it.
    require_winsock();
    return socket_address(host, 0, AF_UNSPEC).family() == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

void set_ipv6_only(const Socket& socket, bool only) {
    const DWORD value = only ? 1 : 0;
    if (setsockopt(sock_of(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&value), sizeof value) !=
        0)
        throw_wsa("setsockopt(IPV6_V6ONLY)");
}

void set_nonblocking(const Socket& socket) {
    u_long on = 1;
    if (ioctlsocket(sock_of(socket), FIONBIO, &on) != 0) throw_wsa("ioctlsocket(FIONBIO)");
}

// Winsock's SO_REUSEADDR lets another program bind a port we listen on, so a
// listening port is never shared here.
void set_reuse_address(const Socket&) {}

bool set_type_of_service(const Socket& socket, int tos) {
    return setsockopt(sock_of(socket), IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&tos), sizeof tos) == 0;
}

void set_no_linger(const Socket& socket) {
    const linger off{1, 0};
    if (setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off) != 0)
        throw_wsa("setsockopt(SO_LINGER)");
}

void bind_socket(const Socket& socket, const std::string& address, int port) {
    const detail::SocketAddress where = socket_address(socket, address, port);
    if (::bind(sock_of(socket), where.get(), where.size) != 0) throw_wsa("bind");
}

void listen_socket(const Socket& socket, int backlog) {
    if (::listen(sock_of(socket), backlog) != 0) throw_wsa("listen");
}

int local_port(const Socket& socket) {
    detail::SocketAddress where;
    // Winsock fails this on an unbound socket, so bind_socket comes first.
    if (getsockname(sock_of(socket), where.get(), &where.size) != 0) throw_wsa("getsockname");
    return detail::port_of(where);
}

void start_connect(const Socket& socket, const std::string& host, int port) {
    // Throws before any connect when the name does not resolve. The socket must already be
    // non-blocking, or the connect below holds the caller until it is decided.
    const detail::SocketAddress where = socket_address(socket, host, port);
    // The immediate result (in progress or an early error) is deliberately
    // ignored: failures surface as socket events.
    [[maybe_unused]] const int rc = ::connect(sock_of(socket), where.get(), where.size);
}

std::optional<Socket> accept_connection(const Socket& listener) {
    const SOCKET handle = ::accept(sock_of(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) return std::nullopt;
    // accept has no flag against inheritance, so it is switched off afterwards, for the same
    // reason as in open_tcp_socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    return Socket(static_cast<SocketHandle>(handle));
}

std::string peer_address(const Socket& socket) {
    detail::SocketAddress where;
    if (getpeername(sock_of(socket), where.get(), &where.size) != 0) return "unknown";
    std::string text = detail::address_text(where);
    return text.empty() ? "unknown" : text;
}

IoResult send_parts(const Socket& socket, std::span<const std::string_view> parts) {
    // At most 64 non-empty parts go into one call. The caller learns from the returned count how
    // far it got and sends the rest later.
    constexpr std::size_t kMaxBuffers = 64;
    WSABUF buffers[kMaxBuffers];
    DWORD count = 0;
    for (const auto part : parts) {
        if (count == kMaxBuffers) break;
        if (part.empty()) continue;
        const ULONG length = part.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(part.size());
        buffers[count++] = WSABUF{length, const_cast<char*>(part.data())};
        // A shortened part must be the last one, or the next part would follow a gap in the
        // stream. Of a 5 GiB part 4294967295 bytes are offered, and the remaining 1073741825 have
        // to go out before anything else.
        if (length != part.size()) break;
    }
    if (count == 0) return {IoResult::Status::done, 0, 0};
    DWORD sent = 0;
    if (WSASend(sock_of(socket), buffers, count, &sent, 0, nullptr, nullptr) != 0) {
        const int error = WSAGetLastError();
        return {is_would_block(error) ? IoResult::Status::would_block : IoResult::Status::failed, 0, error};
    }
    return {IoResult::Status::done, sent, 0};
}

IoResult receive(const Socket& socket, char* into, std::size_t size) {
    // recv takes an int length; a larger buffer is just filled less far in one call.
    const int limit = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int got = recv(sock_of(socket), into, limit, 0);
    if (got == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        // A reset by the peer ends the stream like a close does elsewhere.
        return {is_would_block(error) ? IoResult::Status::would_block : IoResult::Status::failed, 0, error};
    }
    return {IoResult::Status::done, static_cast<std::size_t>(got), 0};
}

void shutdown_socket(const Socket& socket, int how) {
    const int mode = how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : SD_BOTH;
    if (::shutdown(sock_of(socket), mode) != 0) throw_wsa("shutdown");
}

// The watched sockets in the order they were added, with their interest.
struct Poller::State {
    // Holds each socket once, because watch() searches before it adds, and at most FD_SETSIZE of
    // them. wait() relies on both when it fills the fixed arrays without a bounds check.
    std::vector<std::pair<SOCKET, unsigned>> watched;

    auto find(SOCKET handle) {
        return std::find_if(watched.begin(), watched.end(),
                            [handle](const auto& entry) { return entry.first == handle; });
    }
};

Poller::Poller() : state_(std::make_unique<State>()) { require_winsock(); }

Poller::~Poller() = default;

void Poller::watch(SocketHandle handle, unsigned interest) {
    const auto socket = static_cast<SOCKET>(handle);
    if (const auto it = state_->find(socket); it != state_->watched.end()) {
        // Interest 0 keeps the entry and its slot, but wait() then puts the socket in no set;
        // unwatch() frees the slot.
        it->second = interest;
        return;
    }
    if (state_->watched.size() >= FD_SETSIZE)
        throw std::system_error(WSAEMFILE, std::system_category(), "select cannot watch more sockets");
    state_->watched.emplace_back(socket, interest);
}

// Unwatch a socket before closing it: select fails as a whole when a set holds a closed socket,
// and wait() would then throw for all of them. An unknown handle is ignored.
void Poller::unwatch(SocketHandle handle) {
    if (const auto it = state_->find(static_cast<SOCKET>(handle)); it != state_->watched.end())
        state_->watched.erase(it);
}

std::vector<Poller::Event> Poller::wait(double seconds) {
    seconds = std::max(seconds, 0.0);
    // The sets are filled directly: FD_SET scans the whole array per call.
    auto reads = std::make_unique<fd_set>();
    // The sets live on the heap because of their size: 4096 slots of 8 bytes make 32 KiB each in a
    // 64-bit build.
    auto writes = std::make_unique<fd_set>();
    auto failures = std::make_unique<fd_set>();
    reads->fd_count = writes->fd_count = failures->fd_count = 0;
    for (const auto& [socket, interest] : state_->watched) {
        if (interest & kReadable) reads->fd_array[reads->fd_count++] = socket;
        if (interest & kWritable) {
            writes->fd_array[writes->fd_count++] = socket;
            // A refused or failed non-blocking connect is reported only here.
            failures->fd_array[failures->fd_count++] = socket;
        }
    }
    // Also true when sockets are watched but all have interest 0. The sleep lasts at most 86400
    // seconds, one day, so a longer wait returns early with no events.
    if (reads->fd_count == 0 && writes->fd_count == 0) {
        // select refuses empty sets; the loop still expects to be held.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 86400.0)));
        return {};
    }
    const double whole = std::floor(std::min(seconds, 1e6));
    // Microseconds are rounded up so that a tiny wait does not turn into a poll: 2.5 s gives 2 and
    // 500000, and 0.0000004 s gives 0 and 1.
    timeval timeout{static_cast<long>(whole), static_cast<long>(std::ceil((seconds - whole) * 1e6))};
    // Rounding up can reach a full second, which does not belong in tv_usec: 1.9999999 s gives 1
    // and 1000000, carried over to 2 and 0.
    if (timeout.tv_usec >= 1000000) {
        timeout.tv_sec += 1;
        timeout.tv_usec = 0;
    }
    // Winsock ignores the first argument. On a timeout the sets come back empty, so the loops
    // below add nothing.
    if (select(0, reads.get(), writes.get(), failures.get(), &timeout) == SOCKET_ERROR) throw_wsa("select");

    // One event per socket: select compacts each set to its ready sockets.
    std::vector<Event> events;
    // Maps a socket to the index of its event. If socket 100 is readable and writable, the first
    // add() stores index 0 and pushes bits 1; the second finds index 0 and merges in 2, leaving
    // one event with bits 3.
    std::unordered_map<SocketHandle, std::size_t> position;
    auto add = [&](SOCKET socket, unsigned bits) {
        const auto handle = static_cast<SocketHandle>(socket);
        const auto [it, added] = position.try_emplace(handle, events.size());
        if (added)
            events.push_back({handle, bits});
        else
            events[it->second].bits |= bits;
    };
    // kHangup is not reported here: a connection closed by the peer shows up as kReadable, and
    // receive() then returns a count of 0.
    for (u_int i = 0; i < reads->fd_count; ++i) add(reads->fd_array[i], kReadable);
    for (u_int i = 0; i < writes->fd_count; ++i) add(writes->fd_array[i], kWritable);
    for (u_int i = 0; i < failures->fd_count; ++i) {
        // Reading SO_ERROR also clears it, so the code is gone afterwards and the caller gets only
        // the kError bit. A query that itself fails counts as an error too.
        int error = 0;
        int size = sizeof error;
        const SOCKET socket = failures->fd_array[i];
        // Urgent data also lands here; only a pending error is a failure.
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
            add(socket, kError);
        else
            add(socket, kReadable);
    }
    return events;
}

// Windows has no pipe that select can watch; the loop wakes itself instead.
std::unique_ptr<WakeupChannel> WakeupChannel::create() { return nullptr; }

// create() is the only way to obtain a channel and returns null here, so no object exists on which
// these members could run; they complete the class for the linker.
WakeupChannel::~WakeupChannel() = default;

void WakeupChannel::notify() {}

void WakeupChannel::drain() {}

}  // namespace qfdl::platform
