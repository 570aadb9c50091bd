/*
 * Accepts incoming connections on a shared port and holds each until a torrent claims it.
 * external_connection_made stores the new connection as pending; select_torrent looks up the
 * infohash and passes the connection to that torrent's Encoder, and take_connection gives up
 * ownership. Ports are counted separately: get_port reserves the current one, release_port returns
 * it, and check_close shuts a port once it is neither current nor reserved.
 */
#include "engine/net/SingleportListener.h"

#include "engine/common/failure.h"
#include "engine/net/Encoder.h"

#include <algorithm>

namespace qfdl {

SingleportListener::SingleportListener(RawServer& rawserver) : rawserver_(rawserver) {}

SingleportListener::~SingleportListener() {
    close_sockets();
    for (const auto& [socket, pending] : connections_) {
        pending.connection->abandon();
    }
}

void SingleportListener::open_port(int port, const RawServerSettings& settings) {
    if (ports_.contains(port)) {
        port_ = port;
        return;
    }
    // Opening comes before any change to ports_ or port_, so a failure here leaves the current
    // port in use.
    auto socket = RawServer::create_serversocket(port, settings.bind, true, settings.peer_socket_tos);
    if (port == 0) {
        port = platform::local_port(*socket);
    }
    rawserver_.start_listening(socket, this);
    // port_ must change before check_close runs, because that method leaves the current port open.
    const int previous = port_;
    ports_[port] = OpenPort{socket, 0};
    port_ = port;
    check_close(previous);
}

// Adds a reservation that the caller gives back through release_port with the same number. A
// result of 0 means no port is open and nothing was reserved.
int SingleportListener::get_port() {
    if (port_ != 0) {
        ++ports_.at(port_).reservations;
    }
    return port_;
}

void SingleportListener::release_port(int port) {
    const auto found = ports_.find(port);
    if (found == ports_.end()) {
        return;
    }
    if (found->second.reservations > 0) {
        --found->second.reservations;
    }
    check_close(port);
}

void SingleportListener::check_close(int port) {
    const auto found = ports_.find(port);
    if (port == 0 || port == port_ || found == ports_.end() || found->second.reservations > 0) {
        return;
    }
    close_port(found->second);
    ports_.erase(found);
}

void SingleportListener::close_port(OpenPort& open) {
    rawserver_.stop_listening(open.socket);
    open.socket->close();
}

void SingleportListener::close_sockets() {
    for (auto& [port, open] : ports_) {
        close_port(open);
    }
    ports_.clear();
    port_ = 0;
}

void SingleportListener::add_torrent(const std::string& infohash, Encoder& encoder) {
    // A duplicate leaves the first registration untouched, since emplace does not overwrite.
    if (!torrents_.emplace(infohash, &encoder).second) {
        throw BTFailure("Can't start two separate instances of the same torrent");
    }
}

void SingleportListener::remove_torrent(const std::string& infohash) { torrents_.erase(infohash); }

// For an unknown infohash nothing happens here, and the connection stays pending.
void SingleportListener::select_torrent(Connection& conn, const std::string& infohash) {
    if (const auto found = torrents_.find(infohash); found != torrents_.end()) {
        found->second->singleport_connection(*this, conn);
    }
}

void SingleportListener::external_connection_made(const std::shared_ptr<SingleSocket>& socket) {
    if (connections_.size() >= max_pending_connections) {
        close_oldest_pending();
    }
    auto c = std::make_shared<Connection>(nullptr, this, socket, std::nullopt, false);
    // The arrival number gives the age order that the unordered map lacks.
    connections_[socket.get()] = Pending{c, arrivals_++};
    socket->handler = c;
    // Whoever owns it by then (here or a torrent), an unfinished handshake ends.
    rawserver_.add_task(Connection::handshake_deadline(c), Connection::handshake_timeout);
}

void SingleportListener::close_oldest_pending() {
    const auto oldest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
        return a.second.arrival < b.second.arrival;
    });
    if (oldest != connections_.end()) {
        // The copy keeps the connection alive during close, which may lead to its entry being
        // erased.
        const auto c = oldest->second.connection;
        c->close();
    }
}

void SingleportListener::connection_severed(Connection& c) {
    connections_.erase(c.connection().get());
    replace_connection();
}

// `c` must still be pending here. The pointer is copied before the erase, so the connection
// survives the handover.
std::shared_ptr<Connection> SingleportListener::take_connection(Connection& c) {
    const auto found = connections_.find(c.connection().get());
    auto shared = found->second.connection;
    connections_.erase(found);
    return shared;
}

}  // namespace qfdl
