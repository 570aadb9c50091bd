#pragma once
// The engine's single-threaded event loop: every socket, every timed task and
// every handler callback runs inside listen_forever on one thread. Other
// threads may only call external_add_task.

#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/value.h"
#include "platform/socket.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qfdl {

// Owner of tasks and sockets for failure reports (a running torrent).
class Context {
public:
    virtual ~Context() = default;
    virtual void got_exception(std::exception_ptr failure) = 0;
};

class SingleSocket;

// Receives the events of one peer socket.
class SocketHandler {
public:
    virtual ~SocketHandler() = default;
    virtual void data_came_in(SingleSocket& socket, std::string_view bytes) = 0;
    virtual void connection_flushed(SingleSocket& socket) = 0;
    // The loop closed the socket (end of stream, error, time-out, failed send).
    virtual void connection_lost(SingleSocket& socket) = 0;
};

// Receives the connections accepted on a listening socket.
class ListeningHandler {
public:
    virtual ~ListeningHandler() = default;
    virtual void external_connection_made(const std::shared_ptr<SingleSocket>& socket) = 0;
};

// A peer address: dotted IPv4 or host name, and port.
struct Dns {
    std::string ip;
    int port = 0;
    bool operator==(const Dns&) const = default;
};

using ListeningSocket = std::shared_ptr<platform::Socket>;

class RawServer;

// One non-blocking peer socket with its write buffer. Made by RawServer; the
// loop drops its reference at close, holders keep the object valid.
class SingleSocket : public std::enable_shared_from_this<SingleSocket> {
public:
    // Appends the bytes; when nothing was waiting, sends at once. Bytes leave
    // in the order written. A closed socket ignores writes.
    void write(std::string_view bytes);
    // Writes the parts as if concatenated, with one send where possible.
    void write(std::span<const std::string_view> parts);
    void try_write();
    bool is_flushed() const { return buffer_.empty(); }
    bool is_open() const { return socket_.is_open(); }
    // Closes on the owner's initiative; no connection_lost follows.
    void close();
    void shutdown(int how);

    platform::SocketHandle fileno() const { return fileno_; }
    // Bytes handed to the system since the socket was made.
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    // Bytes the system handed us since the socket was made.
    std::uint64_t bytes_received() const { return bytes_received_; }

    std::shared_ptr<SocketHandler> handler;
    Context* context;
    std::string ip;
    double last_hit;
    bool connected = false;

private:
    friend class RawServer;
    SingleSocket(RawServer& raw_server, platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                 Context* context, std::string ip);
    void set_interest(unsigned interest);
    void consume(std::size_t count);

    RawServer& raw_server_;
    platform::Socket socket_;
    platform::SocketHandle fileno_;
    std::deque<std::string> buffer_;
    std::size_t front_offset_ = 0;  // bytes of buffer_.front() already sent
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    unsigned interest_ = 0;
    std::uint64_t generation_ = 0;  // the loop pass in which it was made
};

// Writes `message` as one line to the standard output.
void default_error_handler(Severity level, const std::string& message);

// "kind: message" of a caught failure, for CRITICAL reports.
std::string describe_failure(const std::exception_ptr& failure);

// The loop's options, typed; built once from the option table's values.
struct RawServerSettings {
    double timeout_check_interval = 60;
    double socket_timeout = 300;
    bool close_with_rst = false;
    std::string bind;         // local address of outgoing connections; empty: any
    int peer_socket_tos = 0;  // 0: leave the type of service alone

    static RawServerSettings from(const Config& config);
};

class RawServer {
public:
    // `doneflag` and `settings` must outlive the loop; settings are read
    // afresh, so an owner that rebuilds them changes the running loop.
    RawServer(Flag& doneflag, const RawServerSettings& settings, bool noisy = true,
              ErrorFunc errorfunc = default_error_handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    void add_context(Context* context);
    // Drops the context's pending tasks; later tasks for it are refused.
    void remove_context(Context* context);
    void add_task(std::function<void()> func, double delay, Context* context = nullptr);
    // The only operation other threads may call.
    void external_add_task(std::function<void()> func, double delay, Context* context = nullptr);
    void scan_for_timeouts();

    // Listens on every local address of both families when `bind` is empty
    // and the host has IPv6, else on `bind` (or every IPv4 address).
    static ListeningSocket create_serversocket(int port, const std::string& bind = "", bool reuse = false, int tos = 0);
    // `handler` must stay valid until stop_listening.
    void start_listening(const ListeningSocket& serversocket, ListeningHandler* handler, Context* context = nullptr);
    void stop_listening(const ListeningSocket& serversocket);
    // Throws std::system_error when the socket cannot be set up.
    std::shared_ptr<SingleSocket> start_connection(const Dns& dns, std::shared_ptr<SocketHandler> handler = nullptr,
                                                   Context* context = nullptr, bool do_bind = true);
    std::shared_ptr<SingleSocket> wrap_socket(platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                                              Context* context = nullptr, std::optional<std::string> ip = {});
    void listen_forever();
    // One pass of the loop, waiting at most `max_wait` seconds; false when
    // the loop must end. For callers that drive the loop themselves.
    bool listen_once(double max_wait);

    std::size_t open_socket_count() const { return single_sockets_.size(); }
    // The open peer sockets, in no particular order.
    std::vector<std::shared_ptr<SingleSocket>> peer_sockets() const;

private:
    friend class SingleSocket;
    struct Task {
        double due;
        std::uint64_t order;
        std::function<void()> func;
        Context* context;
    };
    struct ExternalTask {
        std::function<void()> func;
        double delay;
        Context* context;
    };
    struct Listening {
        ListeningSocket socket;
        ListeningHandler* handler;
        Context* context;
    };

    void take_external_tasks();
    bool wait_failure_is_fatal(const std::exception_ptr& failure) const;
    void run_due_tasks();
    void handle_events(const std::vector<platform::Poller::Event>& events);
    void handle_listening_event(Listening& listening, unsigned bits);
    void handle_socket_event(const std::shared_ptr<SingleSocket>& socket, unsigned bits);
    void close_dead();
    void close_socket(const std::shared_ptr<SingleSocket>& socket);
    void forget_socket(SingleSocket& socket);
    std::shared_ptr<SingleSocket> adopt(platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                                        Context* context, std::string ip);
    bool close_with_rst() const;
    void report(Severity level, const std::string& text) const;
    // Runs `call`; a failure goes to the socket's or the given context.
    template <typename Call>
    void make_wrapped_call(const Call& call, SingleSocket* socket, Context* context);
    void wakeup();

    Flag& doneflag_;
    const RawServerSettings& settings_;
    bool noisy_;
    ErrorFunc errorfunc_;
    platform::Poller poll_;
    std::unordered_map<platform::SocketHandle, std::shared_ptr<SingleSocket>> single_sockets_;
    std::vector<std::shared_ptr<SingleSocket>> dead_from_write_;
    std::vector<Task> funcs_;  // a min-heap on (due, order)
    std::uint64_t next_order_ = 0;
    std::mutex external_mutex_;
    std::deque<ExternalTask> externally_added_tasks_;
    std::unordered_map<platform::SocketHandle, Listening> serversockets_;
    std::unordered_set<Context*> live_contexts_;
    std::unique_ptr<platform::WakeupChannel> wakeupfds_;
    std::uint64_t generation_ = 0;
    std::vector<char> receive_buffer_;
};

}  // namespace qfdl
