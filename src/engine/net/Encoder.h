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

class Encoder {
public:
    using MakeUpload = std::function<std::unique_ptr<UploadState>(const std::shared_ptr<Connection>&)>;
    using MakeDownload = std::function<std::unique_ptr<DownloadState>(const std::shared_ptr<Connection>&)>;
    // The choker's view of connections coming and going.
    struct Choker {
        std::function<void(const std::shared_ptr<Connection>&)> connection_made;
        std::function<void(const std::shared_ptr<Connection>&)> connection_lost;
    };

    Encoder(MakeUpload make_upload, MakeDownload make_download, Choker choker, std::int64_t numpieces,
            RateLimiter& ratelimiter, RawServer& raw_server, const Config& config, std::string my_id,
            Scheduler scheduler, std::string download_id, Context* context);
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
    const Config& config() const { return config_; }
    Context* context() const { return context_; }
    std::size_t connection_count() const { return connections_.size(); }
    const std::vector<Dns>& spares() const { return spares_; }
    bool is_own_address(const Dns& dns) const;

private:
    std::int64_t max_initiate() const;
    std::vector<std::shared_ptr<Connection>> complete_snapshot() const;
    bool address_taken(const std::string& ip) const;
    void keep_spare(const Dns& dns);

    MakeUpload make_upload_;
    MakeDownload make_download_;
    Choker choker_;
    std::int64_t numpieces_;
    RateLimiter& ratelimiter_;
    RawServer& raw_server_;
    const Config& config_;
    std::string my_id_;
    Scheduler scheduler_;
    TaskHandle tasks_ = TaskHandle::open();  // keep-alive rounds and handshake deadlines
    std::string download_id_;
    Context* context_;
    bool everinc_ = false;
    std::unordered_map<const SingleSocket*, std::shared_ptr<Connection>> connections_;
    std::unordered_set<Connection*> complete_connections_;
    std::unordered_map<const SingleSocket*, Dns> dialled_;  // outgoing connections' addresses
    std::vector<Dns> spares_;  // newest last
    std::vector<Dns> own_addresses_;
    std::unordered_set<std::string> banned_;
};

}  // namespace qfdl
