/*
 * Drives timed tasks, listening sockets and peer sockets from one poll wait per pass. Each pass
 * moves tasks from other threads onto a heap, waits until the earliest is due or a socket is
 * ready, then runs due tasks before socket events. Writes go straight to the system when nothing
 * is queued, else into a per-socket buffer drained on writable events. Failed sends are only noted
 * in a list and closed later in the loop, so handlers are not called back from inside their own
 * write. Failures in callbacks are routed to the owning Context while it is registered.
 */
#include "engine/net/RawServer.h"

#include "engine/common/bttime.h"
#include "engine/common/option_values.h"
#include "platform/type_name.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <typeinfo>

namespace qfdl {
namespace {

// The most one read event can pass to a handler; a longer stream arrives over several events.
constexpr std::size_t kReceiveSize = 256 * 1024;
// Seconds; serves as the wait limit when no task is queued.
constexpr double kForever = 1e9;
constexpr const char* kHelpPage = "https://qfdl.invalid/faq";

bool later(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

// A listening socket of `family`; throws std::system_error.
ListeningSocket listening_socket(platform::AddressFamily family, int port, const std::string& bind, bool reuse,
                                 int tos) {
    auto server = std::make_shared<platform::Socket>(platform::open_tcp_socket(family));
    if (family == platform::AddressFamily::ipv6) {
        // This and the address reuse option must be set before the bind to have effect on it.
        platform::set_ipv6_only(*server, false);
    }
    if (reuse) {
        platform::set_reuse_address(*server);
    }
    // Accepting runs on the loop thread, so it must not block when a pending connection has
    // vanished before it is taken.
    platform::set_nonblocking(*server);
    if (tos != 0) {
        platform::set_type_of_service(*server, tos);
    }
    platform::bind_socket(*server, bind, port);
    platform::listen_socket(*server, 5);
    return server;
}

}  // namespace

void default_error_handler(Severity, const std::string& message) { std::cout << message << std::endl; }

// Rethrows to recover the exception's dynamic type. `failure` must not be null.
std::string describe_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return platform::type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return platform::current_exception_type_name() + ": (no description)";
    }
}

// ---- RawServer failure routing ----

template <typename Call>
void RawServer::make_wrapped_call(const Call& call, SingleSocket* socket, Context* context) {
    try {
        call();
    } catch (...) {
        // The socket's context is read when the failure happens, so a handler that changed it
        // during the call has the failure sent to the new one.
        if (socket != nullptr) {
            context = socket->context;
        }
        // A context removed since the call was queued can no longer take reports.
        if (context != nullptr && live_contexts_.contains(context)) {
            context->got_exception(std::current_exception());
        } else if (noisy_) {
            report(Severity::CRITICAL, describe_failure(std::current_exception()));
        }
    }
}

// ---- SingleSocket ----

SingleSocket::SingleSocket(RawServer& raw_server, platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                           Context* context, std::string ip)
    : handler(std::move(handler)),
      context(context),
      ip(std::move(ip)),
      last_hit(bttime()),
      raw_server_(raw_server),
      socket_(std::move(socket)),
      fileno_(socket_.handle()) {}

void SingleSocket::write(std::string_view bytes) { write(std::span<const std::string_view>(&bytes, 1)); }

// Sends directly only when the buffer is empty and the connection is up; otherwise everything is
// queued, since a direct send would overtake older bytes. Before the first event of a socket
// `connected` is false, so early writes wait in the buffer. The unsent rest is copied, so the
// views need to live only for the call.
void SingleSocket::write(std::span<const std::string_view> parts) {
    if (!is_open()) {
        return;
    }
    std::size_t sent = 0;
    if (buffer_.empty() && connected) {
        const auto result = platform::send_parts(socket_, parts);
        if (result.status == platform::IoResult::Status::failed) {
            // Closing here would run connection_lost inside the caller's write; close_dead does it
            // later in the loop.
            raw_server_.dead_from_write_.push_back(shared_from_this());
            return;
        }
        sent = result.count;
        bytes_sent_ += sent;
    }
    // Skips what was sent and queues the rest. With parts of 4 and 3 bytes and 5 sent, the first
    // part leaves `sent` at 1, and the last 2 bytes of the second are queued. Empty parts are
    // skipped too, so the buffer never holds an empty entry.
    for (const auto part : parts) {
        if (sent >= part.size()) {
            sent -= part.size();
            continue;
        }
        buffer_.emplace_back(part.substr(sent));
        sent = 0;
    }
    // Writability is watched only while bytes wait; an idle socket is nearly always writable and
    // would wake the loop without end.
    set_interest(buffer_.empty() ? platform::kReadable : platform::kReadable | platform::kWritable);
}

// Gathers up to 64 buffer entries into one send and repeats until the buffer is empty or the
// system takes less than offered. The remainder waits for the next writable event.
void SingleSocket::try_write() {
    if (connected && is_open()) {
        while (!buffer_.empty()) {
            std::string_view parts[64];
            std::size_t count = 0;
            std::size_t offered = 0;
            for (const auto& entry : buffer_) {
                if (count == std::size(parts)) {
                    break;
                }
                // Only the front entry can be partly sent, so only it is offset.
                parts[count] = count == 0 ? std::string_view(entry).substr(front_offset_) : std::string_view(entry);
                offered += parts[count++].size();
            }
            const auto result = platform::send_parts(socket_, std::span(parts, count));
            if (result.status == platform::IoResult::Status::would_block) {
                break;
            }
            if (result.status == platform::IoResult::Status::failed) {
                // The unsent entries stay in the buffer, so is_flushed() remains false and the
                // event handler does not announce a flush for a failed socket.
                raw_server_.dead_from_write_.push_back(shared_from_this());
                return;
            }
            consume(result.count);
            bytes_sent_ += result.count;
            if (result.count < offered) {
                break;
            }
        }
    }
    set_interest(buffer_.empty() ? platform::kReadable : platform::kReadable | platform::kWritable);
}

// Drops `count` sent bytes from the front. With a 10-byte front entry at offset 4 and a count of
// 8, 6 bytes finish that entry and the next one starts at offset 2. An entry sent exactly to its
// end is popped, so front_offset_ stays below the front entry's size.
void SingleSocket::consume(std::size_t count) {
    while (count > 0 && !buffer_.empty()) {
        const std::size_t left = buffer_.front().size() - front_offset_;
        if (count < left) {
            front_offset_ += count;
            return;
        }
        count -= left;
        buffer_.pop_front();
        front_offset_ = 0;
    }
}

// Calls the poller only on a change. interest_ starts at 0, so the first call from adopt registers
// the socket.
void SingleSocket::set_interest(unsigned interest) {
    if (interest != interest_ && is_open()) {
        raw_server_.poll_.watch(fileno_, interest);
        interest_ = interest;
    }
}

void SingleSocket::close() {
    if (!is_open()) {
        return;
    }
    // forget_socket may drop the last other reference, and so may releasing the handler; this one
    // keeps the object valid to the end of the function.
    const auto keep_alive = shared_from_this();
    buffer_.clear();
    front_offset_ = 0;
    // Must come before the descriptor is closed: the system may give the number to a new socket at
    // once, and unwatching would then hit that one.
    raw_server_.forget_socket(*this);
    handler.reset();
    if (raw_server_.close_with_rst()) {
        platform::set_no_linger(socket_);
    }
    socket_.close();
}

// Leaves the socket registered and open here; it is released by close or by the loop.
void SingleSocket::shutdown(int how) { platform::shutdown_socket(socket_, how); }

// ---- RawServer ----

RawServerSettings RawServerSettings::from(const Config& config) {
    // Filled by position, so the order must match the declaration order of the fields.
    return {option_number(config, "timeout_check_interval"), option_number(config, "socket_timeout"),
            option_int(config, "close_with_rst") != 0, option_text(config, "bind"),
            static_cast<int>(option_int(config, "peer_socket_tos"))};
}

// The null context is registered from the start, which lets add_task accept tasks that belong to
// no context. Without a wakeup channel a task repeating every second takes its place.
RawServer::RawServer(Flag& doneflag, const RawServerSettings& settings, bool noisy, ErrorFunc errorfunc)
    : doneflag_(doneflag),
      settings_(settings),
      noisy_(noisy),
      errorfunc_(std::move(errorfunc)),
      live_contexts_{nullptr},
      wakeupfds_(platform::WakeupChannel::create()),
      receive_buffer_(kReceiveSize) {
    add_task([this] { scan_for_timeouts(); }, settings_.timeout_check_interval);
    if (wakeupfds_) {
        poll_.watch(wakeupfds_->read_end(), platform::kReadable);
    } else {
        add_task([this] { wakeup(); }, 1.0);
    }
}

RawServer::~RawServer() {
    // Sockets outliving the loop must not reach back into it.
    for (auto& [fd, socket] : single_sockets_) {
        socket->handler.reset();
        // Once closed, is_open() is false, and write, try_write and close return without using
        // raw_server_. No connection_lost is delivered here.
        socket->socket_.close();
    }
}

// Does nothing but requeue itself: having a task due within a second bounds the poll wait, so
// tasks from other threads are noticed without a channel.
void RawServer::wakeup() {
    add_task([this] { wakeup(); }, 1.0);
}

void RawServer::add_context(Context* context) { live_contexts_.insert(context); }

// Must run before the context is destroyed, because tasks and sockets hold it as a plain pointer.
// Afterwards the pointer is only compared, never followed. The null context cannot be removed,
// which keeps ownerless tasks working.
void RawServer::remove_context(Context* context) {
    if (context == nullptr) {
        return;
    }
    live_contexts_.erase(context);
    std::erase_if(funcs_, [context](const Task& task) { return task.context == context; });
    // Erasing from the middle breaks the heap order, which push and pop rely on.
    std::make_heap(funcs_.begin(), funcs_.end(), [](const Task& a, const Task& b) { return later(a, b); });
}

// A task for an unregistered context is dropped silently.
void RawServer::add_task(std::function<void()> func, double delay, Context* context) {
    if (!live_contexts_.contains(context)) {
        return;
    }
    funcs_.push_back(Task{bttime() + delay, next_order_++, std::move(func), context});
    std::push_heap(funcs_.begin(), funcs_.end(), [](const Task& a, const Task& b) { return later(a, b); });
}

// Touches only the locked queue and the channel; whether the context is still registered is
// checked later, on the loop thread. The notification ends the current wait, and the task is taken
// over at the start of the next pass.
void RawServer::external_add_task(std::function<void()> func, double delay, Context* context) {
    {
        std::lock_guard lock(external_mutex_);
        externally_added_tasks_.push_back(ExternalTask{std::move(func), delay, context});
    }
    if (wakeupfds_) {
        wakeupfds_->notify();
    }
}

void RawServer::take_external_tasks() {
    for (;;) {
        ExternalTask task;
        {
            std::lock_guard lock(external_mutex_);
            if (externally_added_tasks_.empty()) {
                return;
            }
            task = std::move(externally_added_tasks_.front());
            externally_added_tasks_.pop_front();
        }
        // Called without the lock, so other threads are not held up. The delay counts from this
        // moment, not from the call to external_add_task.
        add_task(std::move(task.func), task.delay, task.context);
    }
}

std::vector<std::shared_ptr<SingleSocket>> RawServer::peer_sockets() const {
    std::vector<std::shared_ptr<SingleSocket>> sockets;
    // A snapshot, so a caller may close sockets while walking the list.
    sockets.reserve(single_sockets_.size());
    for (const auto& [fd, socket] : single_sockets_) sockets.push_back(socket);
    return sockets;
}

void RawServer::scan_for_timeouts() {
    // Requeued first, so a failure further down does not end the periodic scan.
    add_task([this] { scan_for_timeouts(); }, settings_.timeout_check_interval);
    // With a timeout of 300 and the clock at 1000, sockets last heard before 700 are closed. The
    // loop renews last_hit on read events only; sending does not extend it.
    const double limit = bttime() - settings_.socket_timeout;
    std::vector<std::shared_ptr<SingleSocket>> idle;
    for (const auto& [fd, socket] : single_sockets_) {
        if (socket->last_hit < limit) {
            idle.push_back(socket);
        }
    }
    // Closing erases from the map, hence the separate list. A connection_lost callback may already
    // have closed a later entry, hence the check.
    for (const auto& socket : idle) {
        if (socket->is_open()) {
            close_socket(socket);
        }
    }
}

ListeningSocket RawServer::create_serversocket(int port, const std::string& bind, bool reuse, int tos) {
    // With no bind address one dual-stack socket takes IPv6 calls and IPv4
    // ones alike; a host without IPv6 (or a system refusing dual stack) keeps
    // the IPv4 socket, which also reports a taken port.
    if (bind.empty()) {
        try {
            return listening_socket(platform::AddressFamily::ipv6, port, "", reuse, tos);
        } catch (const std::system_error&) {
        }
    }
    return listening_socket(platform::AddressFamily::ipv4, port, bind, reuse, tos);
}

void RawServer::start_listening(const ListeningSocket& serversocket, ListeningHandler* handler, Context* context) {
    serversockets_[serversocket->handle()] = Listening{serversocket, handler, context};
    poll_.watch(serversocket->handle(), platform::kReadable);
}

void RawServer::stop_listening(const ListeningSocket& serversocket) {
    // Searched by identity, not by handle: a listening socket lost to an error is closed but keeps
    // its entry, and is already unwatched.
    const auto it = std::find_if(serversockets_.begin(), serversockets_.end(),
                                 [&](const auto& entry) { return entry.second.socket == serversocket; });
    if (it != serversockets_.end()) {
        if (serversocket->is_open()) {
            poll_.unwatch(serversocket->handle());
        }
        serversockets_.erase(it);
    }
}

std::shared_ptr<SingleSocket> RawServer::start_connection(const Dns& dns, std::shared_ptr<SocketHandler> handler,
                                                          Context* context, bool do_bind) {
    // The address's own family: a peer heard on an IPv6 LAN is dialled over IPv6.
    platform::Socket socket = platform::open_tcp_socket(platform::connect_family(dns.ip));
    platform::set_nonblocking(socket);
    const std::string& bind = settings_.bind;
    if (do_bind && !bind.empty()) {
        // Port 0 lets the system choose the local port.
        platform::bind_socket(socket, bind, 0);
    }
    if (settings_.peer_socket_tos != 0) {
        platform::set_type_of_service(socket, settings_.peer_socket_tos);
    }
    // The connect completes later: the first event marks the socket connected, and an error event
    // leads to connection_lost.
    platform::start_connect(socket, dns.ip, dns.port);
    return adopt(std::move(socket), std::move(handler), context, dns.ip);
}

std::shared_ptr<SingleSocket> RawServer::wrap_socket(platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                                                     Context* context, std::optional<std::string> ip) {
    platform::set_nonblocking(socket);
    std::string address = ip ? std::move(*ip) : platform::peer_address(socket);
    return adopt(std::move(socket), std::move(handler), context, std::move(address));
}

std::shared_ptr<SingleSocket> RawServer::adopt(platform::Socket socket, std::shared_ptr<SocketHandler> handler,
                                               Context* context, std::string ip) {
    // Read before the socket is moved into the new object.
    const auto fd = socket.handle();
    std::shared_ptr<SingleSocket> single(
        new SingleSocket(*this, std::move(socket), std::move(handler), context, std::move(ip)));
    // Marks the socket as made in this pass, so events collected by the pass's wait are not
    // applied to it.
    single->generation_ = generation_;
    single->set_interest(platform::kReadable);
    single_sockets_[fd] = single;
    return single;
}

// A flag set during a wait is noticed only when that wait ends.
void RawServer::listen_forever() {
    while (!doneflag_.is_set() && listen_once(kForever)) {
    }
}

bool RawServer::listen_once(double max_wait) {
    try {
        take_external_tasks();
        // An overdue task gives 0, so the poll returns at once.
        const double due_in = funcs_.empty() ? kForever : std::max(funcs_.front().due - bttime(), 0.0);
        std::vector<platform::Poller::Event> events;
        try {
            events = poll_.wait(std::min(due_in, max_wait));
        } catch (...) {
            return !doneflag_.is_set() && !wait_failure_is_fatal(std::current_exception());
        }
        // Advanced after the wait, so sockets made before it have a lower number. If pass 7
        // reports descriptor 12 and a task then closes it and opens another on 12, the new socket
        // carries 7 and that event is skipped.
        ++generation_;
        if (doneflag_.is_set()) {
            return false;
        }
        run_due_tasks();
        // Sockets whose sends failed during the tasks are closed before their events are handled;
        // the second call covers failures raised by the events.
        close_dead();
        handle_events(events);
        if (doneflag_.is_set()) {
            return false;
        }
        close_dead();
    } catch (...) {
        // One failed pass is reported and the loop goes on.
        report(Severity::CRITICAL, describe_failure(std::current_exception()));
    }
    return true;
}

// Lack of buffer space ends the loop (reported); so does a failed wait without
// an error code. Other wait failures are retried in the next pass.
bool RawServer::wait_failure_is_fatal(const std::exception_ptr& failure) const {
    // Starting from the fatal code makes any failure other than a std::system_error fatal.
    int code = platform::no_buffer_space_code();
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        code = e.code().value();
    } catch (...) {
    }
    if (code != platform::no_buffer_space_code()) {
        return false;
    }
    std::string text = "Have to exit due to the TCP stack flaking out. Please see the FAQ at %s";
    text.replace(text.find("%s"), 2, kHelpPage);
    report(Severity::CRITICAL, text);
    return true;
}

void RawServer::run_due_tasks() {
    const auto order = [](const Task& a, const Task& b) { return later(a, b); };
    // The clock is read anew for each task, so a task queued without delay by a running one can
    // still run in this pass.
    while (!funcs_.empty() && funcs_.front().due <= bttime()) {
        std::pop_heap(funcs_.begin(), funcs_.end(), order);
        // Taken off the heap before it runs, because it may add tasks or remove a context and so
        // rearrange funcs_.
        Task task = std::move(funcs_.back());
        funcs_.pop_back();
        make_wrapped_call(task.func, nullptr, task.context);
    }
}

void RawServer::close_dead() {
    while (!dead_from_write_.empty()) {
        // connection_lost may write to other sockets and note new failures, so the list is swapped
        // out and the loop repeats until none are left. A socket noted twice is closed once.
        const auto dead = std::exchange(dead_from_write_, {});
        for (const auto& socket : dead) {
            if (socket->is_open()) {
                close_socket(socket);
            }
        }
    }
}

void RawServer::handle_events(const std::vector<platform::Poller::Event>& events) {
    for (const auto& event : events) {
        if (const auto listening = serversockets_.find(event.handle); listening != serversockets_.end()) {
            handle_listening_event(listening->second, event.bits);
            continue;
        }
        const auto found = single_sockets_.find(event.handle);
        if (found == single_sockets_.end()) {
            if (wakeupfds_ && event.handle == wakeupfds_->read_end()) {
                wakeupfds_->drain();
            }
            // An unknown handle other than the wakeup channel's belongs to a socket closed earlier
            // in this pass.
            continue;
        }
        // A socket made after the wait may reuse the descriptor of one closed
        // since: the event belongs to the old socket.
        if (found->second->generation_ == generation_) {
            continue;
        }
        // A copy: closing erases the map's entry while the event is handled.
        const auto socket = found->second;
        handle_socket_event(socket, event.bits);
    }
}

void RawServer::handle_listening_event(Listening& listening, unsigned bits) {
    if (!listening.socket->is_open()) {
        return;
    }
    if (bits & (platform::kHangup | platform::kError)) {
        // The entry stays in serversockets_ until stop_listening; the closed socket is recognised
        // there and above.
        poll_.unwatch(listening.socket->handle());
        listening.socket->close();
        report(Severity::CRITICAL, "lost server socket");
        return;
    }
    auto accepted = platform::accept_connection(*listening.socket);
    if (!accepted) {
        return;
    }
    std::shared_ptr<SingleSocket> single;
    try {
        // Starts without a handler; external_connection_made is the place where the owner can set
        // one.
        single = wrap_socket(std::move(*accepted), nullptr, listening.context);
    } catch (const std::exception& e) {
        report(Severity::WARNING, std::string("Error handling accepted connection: ") + e.what());
        return;
    }
    ListeningHandler* handler = listening.handler;
    // `listening` is not used once the callback runs, so the callback may call stop_listening,
    // which erases that entry.
    make_wrapped_call([handler, single] { handler->external_connection_made(single); }, nullptr, listening.context);
}

void RawServer::handle_socket_event(const std::shared_ptr<SingleSocket>& socket, unsigned bits) {
    // The first event of any kind ends the connecting state and allows direct sends.
    socket->connected = true;
    if (bits & platform::kError) {
        close_socket(socket);
        return;
    }
    // A hangup is read like data, so bytes still waiting are delivered before the end of the
    // stream is seen.
    if (bits & (platform::kReadable | platform::kHangup)) {
        socket->last_hit = bttime();
        const auto result = platform::receive(socket->socket_, receive_buffer_.data(), receive_buffer_.size());
        if (result.status == platform::IoResult::Status::would_block) {
            return;
        }
        // A successful read of 0 bytes is the end of the stream.
        if (result.status == platform::IoResult::Status::failed || result.count == 0) {
            close_socket(socket);
            return;
        }
        socket->bytes_received_ += result.count;
        // The copy keeps the handler alive if it closes the socket during the call. With no
        // handler set, the bytes are counted and dropped.
        if (const auto handler = socket->handler) {
            // Refers to the buffer shared by all sockets; a handler must copy what it wants to
            // keep beyond the call.
            const std::string_view bytes(receive_buffer_.data(), result.count);
            make_wrapped_call([&] { handler->data_came_in(*socket, bytes); }, socket.get(), nullptr);
        }
    }
    // The data callback may have closed the socket, so it is checked again, as it is after
    // try_write.
    if ((bits & platform::kWritable) && socket->is_open()) {
        socket->try_write();
        if (socket->is_flushed() && socket->is_open()) {
            if (const auto handler = socket->handler) {
                make_wrapped_call([&] { handler->connection_flushed(*socket); }, socket.get(), nullptr);
            }
        }
    }
}

void RawServer::close_socket(const std::shared_ptr<SingleSocket>& socket) {
    if (close_with_rst()) {
        platform::set_no_linger(socket->socket_);
    }
    forget_socket(*socket);
    socket->socket_.close();
    socket->buffer_.clear();
    // Taking the handler out first means connection_lost is delivered at most once. It runs when
    // the socket is closed and unregistered, so writes from it are ignored.
    if (const auto handler = std::exchange(socket->handler, nullptr)) {
        make_wrapped_call([&] { handler->connection_lost(*socket); }, socket.get(), nullptr);
    }
}

void RawServer::forget_socket(SingleSocket& socket) {
    poll_.unwatch(socket.fileno_);
    const auto found = single_sockets_.find(socket.fileno_);
    // Compares the object as well as the number, so an entry of another socket with the same
    // descriptor is left alone.
    if (found != single_sockets_.end() && found->second.get() == &socket) {
        single_sockets_.erase(found);
    }
}

// Read from the settings on each close, so a changed setting applies to sockets already open.
bool RawServer::close_with_rst() const { return settings_.close_with_rst; }

void RawServer::report(Severity level, const std::string& text) const {
    // An empty error function is allowed and silences reports.
    if (errorfunc_) {
        errorfunc_(level, text);
    }
}

}  // namespace qfdl
