#pragma once
// A torrent's connection manager: starts outgoing connections under the
// admission rules (bans, duplicates, max_initiate with spares), adopts the
// incoming ones the listener matches to it, and keeps the set of connections
// whose handshake is complete. A candidate refused because its address is
// already connected waits with the spares until that address is free, and a
// dialled peer that has not completed its handshake in time is closed, which
// frees its address; an address found to be our own is never dialled. Loop
// thread only; every object handed to the constructor must outlive the Encoder.

#include "engine/common/Scheduler.h"
#include "engine/common/value.h"
#include "engine/net/Connection.h"
#include "engine/net/RateLimiter.h"
#include "engine/net/RawServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qfdl {

class SingleportListener;

// The options the connection manager and its connections read. Its owner
// keeps them and rebuilds them when one changes at run time.
struct EncoderSettings {
    std::int64_t max_initiate = 40;
    std::int64_t max_allow_in = 80;
    bool one_connection_per_ip = true;
    double keepalive_interval = 120;
    std::int64_t max_message_length = 1 << 23;

    static EncoderSettings from(const Config& config);
};

class Encoder {
public:
    struct TransferStates {
        std::unique_ptr<UploadState> upload;
        std::unique_ptr<DownloadState> download;
    };
    // What the torrent does as its connections come and go.
    struct Callbacks {
        // A connection completed its handshake: the torrent makes its two
        // transfer states (and has its choker take it on).
        std::function<TransferStates(const std::shared_ptr<Connection>&)> connection_made;
        std::function<void(const std::shared_ptr<Connection>&)> connection_lost;
        // Whether a peer address is on our LAN, whose bytes do not cross the
        // player's line: uploads to it skip the rate limit. Absent: none is.
        std::function<bool(const std::string& ip)> on_lan;
    };

    // `settings` must outlive the Encoder.
    Encoder(const EncoderSettings& settings, Callbacks callbacks, std::int64_t numpieces, RateLimiter& ratelimiter,
            RawServer& raw_server, std::string my_id, Scheduler scheduler, std::string download_id, Context* context);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    void start_connection(const Dns& dns, const std::optional<std::string>& id);
    void connection_completed(Connection& c);
    bool ever_got_incoming() const { return everinc_; }
    std::size_t how_many_connections() const { return complete_connections_.size(); }
    void replace_connection();
    void close_connections();
    void singleport_connection(SingleportListener& listener, Connection& con);
    void ban(const std::string& ip) { banned_.insert(ip); }
    // Closes the connection whose transfer side is `peer` from a later loop
    // task, never inside the current call.
    void close_later(const PeerConnection& peer);
    void send_keepalives();

    // For connections of this torrent.
    void connection_severed(Connection& c);
    void send_have_to_complete(std::int64_t index);
    // Whether `c` must go because the peer or (one_connection_per_ip) its
    // address is already connected; an outgoing one refused for its address is kept as a spare.
    bool is_duplicate(const Connection& c, const std::string& peer_id);
    // `c`, which we dialled, answered with our own peer id: its address is ours.
    void found_self(const Connection& c);
    void set_everinc() { everinc_ = true; }

    const std::string& my_id() const { return my_id_; }
    void set_my_id(std::string id) { my_id_ = std::move(id); }
    const std::string& download_id() const { return download_id_; }
    std::int64_t numpieces() const { return numpieces_; }
    RateLimiter& ratelimiter() const { return ratelimiter_; }
    bool on_lan(const std::string& ip) const { return callbacks_.on_lan && callbacks_.on_lan(ip); }
    const EncoderSettings& settings() const { return settings_; }
    Context* context() const { return context_; }
    std::size_t connection_count() const { return connections_.size(); }
    const std::vector<Dns>& spares() const { return spares_; }
    bool is_own_address(const Dns& dns) const;

private:
    std::int64_t max_initiate() const;
    std::vector<std::shared_ptr<Connection>> complete_snapshot() const;
    bool address_taken(const std::string& ip) const;
    void keep_spare(const Dns& dns);

    const EncoderSettings& settings_;
    Callbacks callbacks_;
    std::int64_t numpieces_;
    RateLimiter& ratelimiter_;
    RawServer& raw_server_;
    std::string my_id_;
    Scheduler scheduler_;
    TaskHandle tasks_ = TaskHandle::open();  // keep-alive rounds and handshake deadlines
    std::string download_id_;
    Context* context_;
    bool everinc_ = false;
    std::unordered_map<const SingleSocket*, std::shared_ptr<Connection>> connections_;
    std::unordered_set<Connection*> complete_connections_;
    std::unordered_map<const SingleSocket*, Dns> dialled_;  // outgoing connections' addresses
    std::vector<Dns> spares_;                               // newest last
    std::vector<Dns> own_addresses_;
    std::unordered_set<std::string> banned_;
};

}  // namespace qfdl
