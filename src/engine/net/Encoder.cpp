/*
 * Decides which peers a torrent is connected to and follows each connection from dial or hand-over
 * until it is severed. start_connection and singleport_connection fill connections_, keyed by
 * socket; connection_completed adds the handshaken ones to complete_connections_.
 * connection_severed removes a connection from both and lets replace_connection dial spares into
 * the freed place. Sending or closing can change these containers, so broadcasts walk a snapshot
 * and close_later defers its work to a later task.
 */
#include "engine/net/Encoder.h"

#include "engine/net/SingleportListener.h"
#include "engine/common/option_values.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace qfdl {

// The braces fill EncoderSettings by position, so the order here must match the member order in
// the header. Any nonzero integer turns one_connection_per_ip on.
EncoderSettings EncoderSettings::from(const Config& config) {
    return {option_int(config, "max_initiate"), option_int(config, "max_allow_in"),
            option_int(config, "one_connection_per_ip") != 0, option_number(config, "keepalive_interval"),
            option_int(config, "max_message_length")};
}

Encoder::Encoder(const EncoderSettings& settings, Callbacks callbacks, std::int64_t numpieces, RateLimiter& ratelimiter,
                 RawServer& raw_server, std::string my_id, Scheduler scheduler, std::string download_id,
                 Context* context)
    : settings_(settings),
      callbacks_(std::move(callbacks)),
      numpieces_(numpieces),
      ratelimiter_(ratelimiter),
      raw_server_(raw_server),
      my_id_(std::move(my_id)),
      scheduler_(std::move(scheduler)),
      download_id_(std::move(download_id)),
      context_(context) {
    scheduler_.schedule([this] { send_keepalives(); }, settings_.keepalive_interval, tasks_);
}

Encoder::~Encoder() { close_connections(); }

// settings_ is a reference, so a limit changed at run time applies from the next check.
std::int64_t Encoder::max_initiate() const { return settings_.max_initiate; }

void Encoder::start_connection(const Dns& dns, const std::optional<std::string>& id) {
    if (banned_.contains(dns.ip) || (id && *id == my_id_) || is_own_address(dns)) {
        return;
    }
    for (const auto& [socket, c] : connections_) {
        // Two empty optionals compare equal: without the test on id, one connection with an
        // unknown id would block every dial made without an id.
        if (id && c->known_id() == id) {
            return;
        }
    }
    // Already dialled: the same peer, not one waiting for the address.
    if (std::any_of(dialled_.begin(), dialled_.end(), [&](const auto& entry) { return entry.second == dns; })) {
        return;
    }
    // Refused for now, not forgotten: tried again when a place or the address frees up.
    if (address_taken(dns.ip) || static_cast<std::int64_t>(connections_.size()) >= max_initiate()) {
        keep_spare(dns);
        return;
    }
    std::shared_ptr<SingleSocket> socket;
    try {
        socket = raw_server_.start_connection(dns, nullptr, context_);
    } catch (const std::system_error&) {
        return;
    }
    auto c = std::make_shared<Connection>(this, nullptr, socket, id, true);
    connections_[socket.get()] = c;
    dialled_[socket.get()] = dns;
    socket->handler = c;
    // An address that takes the call but never answers (a hung client, another
    // program on a reused port, a middlebox) would otherwise hold its place,
    // and every other peer at that address, until the idle scan.
    scheduler_.schedule(Connection::handshake_deadline(c), Connection::handshake_timeout, tasks_);
}

// Counts unanswered dials as well, so two dials never wait on one address while
// one_connection_per_ip is set. is_duplicate is more lenient and ignores them.
bool Encoder::address_taken(const std::string& ip) const {
    if (!settings_.one_connection_per_ip) {
        return false;
    }
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const auto& entry) { return entry.second->ip() == ip; });
}

// Once max_initiate spares are waiting, a further address is dropped, not swapped for an older
// one.
void Encoder::keep_spare(const Dns& dns) {
    if (static_cast<std::int64_t>(spares_.size()) < max_initiate() &&
        std::find(spares_.begin(), spares_.end(), dns) == spares_.end()) {
        spares_.push_back(dns);
    }
}

bool Encoder::is_own_address(const Dns& dns) const {
    return std::find(own_addresses_.begin(), own_addresses_.end(), dns) != own_addresses_.end();
}

// Works only for dialled connections, because an incoming one has no entry in dialled_. Dropping
// the address from the spares keeps replace_connection from picking it again.
void Encoder::found_self(const Connection& c) {
    const auto found = dialled_.find(c.connection().get());
    if (found == dialled_.end() || is_own_address(found->second)) {
        return;
    }
    own_addresses_.push_back(found->second);
    std::erase(spares_, found->second);
}

void Encoder::connection_completed(Connection& c) {
    const auto shared = c.shared_from_this();
    complete_connections_.insert(&c);
    TransferStates states = callbacks_.connection_made(shared);
    if (!states.upload || !states.download) {
        throw std::logic_error("the torrent made no transfer states");
    }
    c.set_transfer_states(std::move(states.upload), std::move(states.download));
}

void Encoder::replace_connection() {
    // Newest first; a spare whose address is still connected stays for later.
    for (std::size_t i = spares_.size(); i-- > 0;) {
        if (static_cast<std::int64_t>(connections_.size()) >= max_initiate()) {
            return;
        }
        if (address_taken(spares_[i].ip)) {
            continue;
        }
        // Copied because the erase destroys the element. Going downwards, the erase does not shift
        // entries still to be visited: with three spares, removing index 2 leaves 1 and 0 in
        // place.
        const Dns entry = spares_[i];
        spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
        start_connection(entry, std::nullopt);
    }
}

// abandon closes without severing, so connection_severed does not erase from connections_ during
// this loop, nor call back into an Encoder that is being destroyed.
void Encoder::close_connections() {
    for (const auto& [socket, c] : connections_) {
        c->abandon();
    }
}

void Encoder::singleport_connection(SingleportListener& listener, Connection& con) {
    if (banned_.contains(con.ip())) {
        return;
    }
    // Zero means no limit. Otherwise the total counts, dialled connections included: at 80, an
    // incoming peer is refused once 80 are connected. A refused connection stays with the
    // listener, since take_connection has not run.
    const std::int64_t max_allow_in = settings_.max_allow_in;
    if (max_allow_in != 0 && static_cast<std::int64_t>(connections_.size()) >= max_allow_in) {
        return;
    }
    auto shared = listener.take_connection(con);
    connections_[con.connection().get()] = shared;
    con.set_encoder(this);
    con.connection()->context = context_;
}

void Encoder::send_keepalives() {
    // Scheduled before the sends, so an exception from one of them cannot end the rounds.
    scheduler_.schedule([this] { send_keepalives(); }, settings_.keepalive_interval, tasks_);
    for (const auto& c : complete_snapshot()) {
        c->send_keepalive();
    }
}

void Encoder::connection_severed(Connection& c) {
    // The map may hold the last reference, and c is still used after the erase.
    const auto keep_alive = c.shared_from_this();
    connections_.erase(c.connection().get());
    dialled_.erase(c.connection().get());
    // Must follow the erases above: until then this connection still counts towards max_initiate
    // and its address still looks taken, so its own departure would free nothing.
    replace_connection();
    if (c.complete()) {
        complete_connections_.erase(&c);
        if (c.download()) {
            c.download()->disconnected();
        }
        callbacks_.connection_lost(keep_alive);
    }
}

void Encoder::close_later(const PeerConnection& peer) {
    for (const auto& [socket, c] : connections_) {
        if (c.get() == &peer) {
            // The task holds its own shared pointer, so the connection is still valid when it
            // runs, even if it has left connections_ by then.
            scheduler_.schedule([c = c] { c->close(); }, 0, tasks_);
            return;
        }
    }
}

void Encoder::send_have_to_complete(std::int64_t index) {
    for (const auto& c : complete_snapshot()) {
        c->send_have(index);
    }
}

bool Encoder::is_duplicate(const Connection& c, const std::string& peer_id) {
    const auto others = [&](const auto& same) {
        return std::any_of(connections_.begin(), connections_.end(),
                           [&](const auto& entry) { return entry.second.get() != &c && same(*entry.second); });
    };
    // A matching peer id refuses c whatever one_connection_per_ip says, and without keeping a
    // spare, as that peer is already connected or being dialled.
    if (others([&](const Connection& other) { return other.known_id() == peer_id; })) {
        return true;
    }
    // A dial still waiting for its answer (which the peer's firewall may
    // never give) does not hold the address against the peer calling us.
    if (!others([&](const Connection& other) {
            return other.ip() == c.ip() &&
                   (!other.locally_initiated() || complete_connections_.contains(const_cast<Connection*>(&other)));
        }) ||
        !settings_.one_connection_per_ip) {
        return false;
    }
    // Another peer at this address got in first; ours is dialled again when that address is free.
    if (const auto dialled = dialled_.find(c.connection().get()); dialled != dialled_.end()) {
        keep_spare(dialled->second);
    }
    return true;
}

// A copy, because sending may close connections and change the set.
std::vector<std::shared_ptr<Connection>> Encoder::complete_snapshot() const {
    std::vector<std::shared_ptr<Connection>> snapshot;
    snapshot.reserve(complete_connections_.size());
    for (Connection* c : complete_connections_) {
        snapshot.push_back(c->shared_from_this());
    }
    return snapshot;
}

}  // namespace qfdl
