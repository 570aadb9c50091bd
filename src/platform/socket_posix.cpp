/*
 * Implements the socket calls on POSIX descriptors and the readiness wait on Linux epoll. Bind and
 * connect first ask the socket for its family and resolve the address in that one. Setup calls
 * turn errno into std::system_error, while send and receive return an IoResult, so that a busy
 * socket is an ordinary outcome for the event loop. Poller keeps the interest set in the kernel
 * and copies ready entries out of a reused buffer. The wake-up channel is a pipe whose read end is
 * watched like a socket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/ip_address.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <system_error>

namespace qfdl::platform {
namespace {

// Must directly follow the failed call: errno is read here, and another call in between may
// overwrite it.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// EINTR belongs here because an interrupted call moved no bytes and can simply be tried again.
bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The address of `host` and `port` in `family` (AF_UNSPEC: the system's choice).
detail::SocketAddress socket_address(const std::string& host, int port, int family) {
    if (port < 0 || port > 65535) {
        throw std::system_error(EINVAL, std::generic_category(), "port out of range");
    }
    detail::SocketAddress address;
    if (const int rc = detail::resolve_address(host, port, family, false, address); rc != 0) {
        // Resolver codes are not errno values, so every lookup failure carries EHOSTUNREACH and
        // the resolver's own reason survives only in the text.
        throw std::system_error(EHOSTUNREACH, std::generic_category(),
                                "cannot resolve " + host + ": " + gai_strerror(rc));
    }
    return address;
}

detail::SocketAddress socket_address(const Socket& socket, const std::string& host, int port) {
    return socket_address(host, port, detail::family_code(address_family(socket)));
}

}  // namespace

int no_buffer_space_code() { return ENOBUFS; }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is released before the new one is taken; without the
        // self-move test this would close the very socket being moved.
        close();
        handle_ = std::exchange(other.handle_, kInvalidSocket);
    }
    return *this;
}

void Socket::close() {
    if (handle_ != kInvalidSocket) {
        ::close(static_cast<int>(handle_));
        // Makes a second close() do nothing. Closing the same number twice could hit a descriptor
        // the system has since handed out again.
        handle_ = kInvalidSocket;
    }
}

Socket open_tcp_socket(AddressFamily family) {
    const int fd = ::socket(detail::family_code(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw_errno("socket");
    }
    return Socket(fd);
}

AddressFamily address_family(const Socket& socket) {
    int domain = 0;
    socklen_t size = sizeof domain;
    // SO_DOMAIN also answers for a socket that is not bound yet, which bind_socket and
    // start_connect depend on.
    if (getsockopt(fd_of(socket), SOL_SOCKET, SO_DOMAIN, &domain, &size) < 0) {
        throw_errno("getsockopt(SO_DOMAIN)");
    }
    return domain == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

AddressFamily connect_family(const std::string& host) {
    // Port 0 only fills the parameter; nothing but the family of the result is used.
    return socket_address(host, 0, AF_UNSPEC).family() == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
}

void set_ipv6_only(const Socket& socket, bool only) {
    const int value = only ? 1 : 0;
    if (setsockopt(fd_of(socket), IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) < 0) {
        throw_errno("setsockopt(IPV6_V6ONLY)");
    }
}

void set_nonblocking(const Socket& socket) {
    const int flags = fcntl(fd_of(socket), F_GETFL, 0);
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    if (flags < 0 || fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) < 0) {
        throw_errno("fcntl(O_NONBLOCK)");
    }
}

void set_reuse_address(const Socket& socket) {
    const int on = 1;
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        throw_errno("setsockopt(SO_REUSEADDR)");
    }
}

bool set_type_of_service(const Socket& socket, int tos) {
    // Tried for both families. On an IPv6 socket the result is only a fallback: success in either
    // field is enough to return true.
    const bool ipv4 = setsockopt(fd_of(socket), IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
    if (address_family(socket) == AddressFamily::ipv4) {
        return ipv4;
    }
    // An IPv6 socket may carry IPv4 too (the dual-stack listener's calls):
    // each family reads its own field.
    return setsockopt(fd_of(socket), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0 || ipv4;
}

void set_no_linger(const Socket& socket) {
    const linger off{1, 0};
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off) < 0) {
        throw_errno("setsockopt(SO_LINGER)");
    }
}

void bind_socket(const Socket& socket, const std::string& address, int port) {
    const detail::SocketAddress where = socket_address(socket, address, port);
    if (::bind(fd_of(socket), where.get(), where.size) < 0) {
        throw_errno("bind");
    }
}

void listen_socket(const Socket& socket, int backlog) {
    if (::listen(fd_of(socket), backlog) < 0) {
        throw_errno("listen");
    }
}

int local_port(const Socket& socket) {
    detail::SocketAddress where;
    // where.size goes in as the room available and comes back as the length of the address.
    if (getsockname(fd_of(socket), where.get(), &where.size) < 0) {
        throw_errno("getsockname");
    }
    return detail::port_of(where);
}

void start_connect(const Socket& socket, const std::string& host, int port) {
    // An unresolvable name throws here, before any connect. Call set_nonblocking on the socket
    // first, or the connect below waits for its outcome.
    const detail::SocketAddress where = socket_address(socket, host, port);
    // The immediate result (in progress or an early error) is deliberately
    // ignored: failures surface as socket events.
    [[maybe_unused]] const int rc = ::connect(fd_of(socket), where.get(), where.size);
}

std::optional<Socket> accept_connection(const Socket& listener) {
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it needs its
    // own set_nonblocking call.
    const int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return Socket(fd);
}

std::string peer_address(const Socket& socket) {
    detail::SocketAddress where;
    if (getpeername(fd_of(socket), where.get(), &where.size) < 0) {
        return "unknown";
    }
    std::string text = detail::address_text(where);
    return text.empty() ? "unknown" : text;
}

IoResult send_parts(const Socket& socket, std::span<const std::string_view> parts) {
    // sendmsg refuses more than IOV_MAX entries, so later parts are left for another call. Empty
    // parts take up no entry.
    iovec vectors[IOV_MAX];
    std::size_t count = 0;
    for (const auto part : parts) {
        if (count == IOV_MAX) {
            break;
        }
        if (!part.empty()) {
            vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
        }
    }
    if (count == 0) {
        return {IoResult::Status::done, 0, 0};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    // A short count is normal: for parts of 10 and 20 bytes, a count of 15 means the first part
    // and 5 bytes of the second were taken, and the caller must go on from there. MSG_NOSIGNAL
    // turns a write to a closed connection into EPIPE instead of a signal.
    const ssize_t sent = sendmsg(fd_of(socket), &message, MSG_NOSIGNAL);
    if (sent < 0) {
        const int error = errno;
        return {is_would_block(error) ? IoResult::Status::would_block : IoResult::Status::failed, 0, error};
    }
    return {IoResult::Status::done, static_cast<std::size_t>(sent), 0};
}

IoResult receive(const Socket& socket, char* into, std::size_t size) {
    // Pass a size above 0: a zero-length receive also gives a count of 0 and would look like the
    // end of the stream.
    const ssize_t got = recv(fd_of(socket), into, size, 0);
    if (got < 0) {
        const int error = errno;
        return {is_would_block(error) ? IoResult::Status::would_block : IoResult::Status::failed, 0, error};
    }
    return {IoResult::Status::done, static_cast<std::size_t>(got), 0};
}

void shutdown_socket(const Socket& socket, int how) {
    // Any value other than 0 or 1 closes both directions. A socket that is no longer connected
    // makes the call below throw.
    const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd_of(socket), mode) < 0) {
        throw_errno("shutdown");
    }
}

struct Poller::State {
    int epoll_fd = -1;
    // One wait returns at most 512 events. The registrations are level-triggered, so sockets that
    // did not fit are still ready for a later wait.
    std::vector<epoll_event> ready = std::vector<epoll_event>(512);
};

Poller::Poller() : state_(std::make_unique<State>()) {
    state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll_fd < 0) {
        throw_errno("epoll_create1");
    }
}

Poller::~Poller() { ::close(state_->epoll_fd); }

void Poller::watch(SocketHandle handle, unsigned interest) {
    epoll_event event{};
    // With interest 0 the socket stays registered, and epoll goes on reporting errors and
    // hang-ups, which cannot be masked out.
    event.events = ((interest & kReadable) ? EPOLLIN : 0u) | ((interest & kWritable) ? EPOLLOUT : 0u);
    event.data.fd = static_cast<int>(handle);
    // Tries to change an existing registration first; ENOENT means the socket is not registered
    // yet, and only then is it added.
    if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, event.data.fd, &event) == 0) {
        return;
    }
    if (errno != ENOENT || epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, event.data.fd, &event) < 0) {
        throw_errno("epoll_ctl");
    }
}

// Call this before closing the socket: afterwards the same number may belong to a new descriptor,
// whose registration would be removed instead.
void Poller::unwatch(SocketHandle handle) {
    // A descriptor the watcher does not know is not an error here.
    epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);
}

std::vector<Poller::Event> Poller::wait(double seconds) {
    // Rounded up so that a short wait does not become a busy loop: 0.0004 s gives 1 ms, not 0.
    // Negative times count as 0 and return at once.
    const double millis = std::ceil(std::max(seconds, 0.0) * 1000.0);
    const int timeout = millis >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(millis);
    const int count =
        epoll_wait(state_->epoll_fd, state_->ready.data(), static_cast<int>(state_->ready.size()), timeout);
    if (count < 0) {
        throw_errno("epoll_wait");
    }
    std::vector<Event> events;
    events.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto& ready = state_->ready[static_cast<std::size_t>(i)];
        const unsigned bits = ((ready.events & EPOLLIN) ? kReadable : 0u) |
                              ((ready.events & EPOLLOUT) ? kWritable : 0u) | ((ready.events & EPOLLERR) ? kError : 0u) |
                              ((ready.events & EPOLLHUP) ? kHangup : 0u);
        events.push_back({ready.data.fd, bits});
    }
    return events;
}

std::unique_ptr<WakeupChannel> WakeupChannel::create() {
    int ends[2];
    // Both ends must be non-blocking: notify() may not stall on a full pipe, and drain() has to
    // return once the pipe is empty.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) < 0) {
        throw_errno("pipe2");
    }
    return std::unique_ptr<WakeupChannel>(new WakeupChannel(ends[0], ends[1]));
}

WakeupChannel::~WakeupChannel() {
    ::close(static_cast<int>(read_end_));
    ::close(static_cast<int>(write_end_));
}

void WakeupChannel::notify() {
    // A full pipe already guarantees a wake-up, so a failed write is harmless.
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(write_end_), "X", 1);
}

void WakeupChannel::drain() {
    char sink[256];
    // Only a completely filled buffer suggests that more is waiting. With 300 bytes pending the
    // reads give 256 and 44, and the loop ends; with exactly 256 the second read fails at once and
    // ends it too.
    while (::read(static_cast<int>(read_end_), sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

}  // namespace qfdl::platform
