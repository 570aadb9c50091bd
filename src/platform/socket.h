#pragma once
// Non-blocking TCP sockets (IPv4, and IPv6 where the host has it), a
// readiness wait over many sockets and a wake-up channel for the event loop.
// Free of system types so that a Winsock twin fits behind the same names.
// Failures that the caller must see are std::system_error carrying the
// system's error code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfdl::platform {

// A descriptor value as the system hands it out (wide enough for SOCKET).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Readiness bits of the watcher.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kError = 8;
inline constexpr unsigned kHangup = 16;

// The error code of "no buffer space available" (the loop gives up on it).
int no_buffer_space_code();

// The sole owner of one socket; closes it on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidSocket)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool is_open() const { return handle_ != kInvalidSocket; }
    SocketHandle handle() const { return handle_; }
    void close();

private:
    SocketHandle handle_ = kInvalidSocket;
};

// Result of one send or receive that did not fail outright.
struct IoResult {
    enum class Status { done, would_block, failed };
    Status status;
    std::size_t count;  // bytes moved when done; 0 on receive = end of stream
    int error;          // the system's code when failed
};

enum class AddressFamily { ipv4, ipv6 };

// A new stream socket of `family`; throws on failure (also where the host
// has no IPv6).
Socket open_tcp_socket(AddressFamily family = AddressFamily::ipv4);
// The family a socket was opened with; throws when the system cannot tell.
AddressFamily address_family(const Socket& socket);
// The family of the address the system prefers for `host` (a literal, an
// IPv6 one with its %zone, or a name, resolved blocking): the socket to open
// for start_connect. Throws std::system_error when the name does not resolve.
AddressFamily connect_family(const std::string& host);
// For an IPv6 socket, before binding: whether it takes IPv6 only, or IPv4
// as well (the dual-stack listener).
void set_ipv6_only(const Socket& socket, bool only);
void set_nonblocking(const Socket& socket);
// Lets a restarted program bind its port again at once. Does nothing where
// reuse would let another program take over a bound port (Windows).
void set_reuse_address(const Socket& socket);
// Sets the IP type-of-service byte; returns false when the system refuses.
bool set_type_of_service(const Socket& socket, int tos);
// Linger on with time 0: closing sends a reset and skips TIME_WAIT.
void set_no_linger(const Socket& socket);
// Binds to `address` (an address of the socket's family or a host name;
// empty = every local address of the family).
void bind_socket(const Socket& socket, const std::string& address, int port);
void listen_socket(const Socket& socket, int backlog);
// The locally bound port.
int local_port(const Socket& socket);
// Resolves `host` in the socket's family (blocking) and starts a
// non-blocking connect. Throws when the name does not resolve there; the
// connect's own result is not examined, a failure shows up later as an
// error or end-of-stream event.
void start_connect(const Socket& socket, const std::string& host, int port);
// One pending connection, or nothing when none is waiting or accept failed.
std::optional<Socket> accept_connection(const Socket& listener);
// The peer's address: dotted for IPv4, also when an IPv6 socket carries it
// (::ffff:a.b.c.d), so that one host has one name whichever socket met it;
// the numeric IPv6 form otherwise, a link-local one with its %zone as
// start_connect takes it; "unknown" when the system cannot tell.
std::string peer_address(const Socket& socket);
// Sends the parts in order with one system call.
IoResult send_parts(const Socket& socket, std::span<const std::string_view> parts);
IoResult receive(const Socket& socket, char* into, std::size_t size);
// Half-close: 0 = no more receives, 1 = no more sends, 2 = both.
void shutdown_socket(const Socket& socket, int how);

// Waits for readiness of many sockets at once.
class Poller {
public:
    struct Event {
        SocketHandle handle;
        unsigned bits;
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Sets the interest in `handle` (kReadable and/or kWritable), replacing
    // any previous one.
    void watch(SocketHandle handle, unsigned interest);
    void unwatch(SocketHandle handle);
    // Waits up to `seconds` and returns the ready sockets; throws
    // std::system_error when the wait itself fails.
    std::vector<Event> wait(double seconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lets another thread end the loop's wait early. Absent where the platform
// cannot watch a pipe (the loop then wakes itself periodically).
class WakeupChannel {
public:
    // Nothing when the platform has no such channel.
    static std::unique_ptr<WakeupChannel> create();
    ~WakeupChannel();
    WakeupChannel(const WakeupChannel&) = delete;
    WakeupChannel& operator=(const WakeupChannel&) = delete;

    SocketHandle read_end() const { return read_end_; }
    // Any thread: makes the read end readable.
    void notify();
    // Loop thread: consumes what notify() wrote.
    void drain();

private:
    WakeupChannel(SocketHandle read_end, SocketHandle write_end) : read_end_(read_end), write_end_(write_end) {}
    SocketHandle read_end_;
    SocketHandle write_end_;
};

}  // namespace qfdl::platform
