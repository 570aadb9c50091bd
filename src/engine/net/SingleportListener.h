#pragma once
// The listening port shared by all torrents: accepts connections and hands
// each to the torrent whose infohash it sends. Keeps old ports open while a
// torrent still holds a reservation on them. Connections that have not
// finished their handshake are few and short-lived: past a cap the oldest
// unmatched one is closed, and any still unfinished after a short time-out.
// Loop thread only; must outlive the listening it registers with the
// RawServer (close_sockets ends it).

#include "engine/common/value.h"
#include "engine/net/Connection.h"
#include "engine/net/RawServer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace qfdl {

class Encoder;

class SingleportListener final : public ListeningHandler {
public:
    // Far above what real peers open at once, far below the Windows poller's 4,096 sockets.
    static constexpr std::size_t max_pending_connections = 256;

    explicit SingleportListener(RawServer& rawserver);
    ~SingleportListener() override;
    SingleportListener(const SingleportListener&) = delete;
    SingleportListener& operator=(const SingleportListener&) = delete;

    // Makes `port` current; 0 lets the system pick a free one. Throws
    // std::system_error when the socket cannot be opened. Listens on
    // `settings.bind` with its type of service.
    void open_port(int port, const RawServerSettings& settings);
    int get_port();
    void release_port(int port);
    void close_sockets();
    // Throws BTFailure when the infohash is already registered.
    void add_torrent(const std::string& infohash, Encoder& encoder);
    void remove_torrent(const std::string& infohash);
    void select_torrent(Connection& conn, const std::string& infohash);
    void external_connection_made(const std::shared_ptr<SingleSocket>& socket) override;
    void replace_connection() {}

    // For connections still owned here.
    void connection_severed(Connection& c);
    // Gives up ownership of `c` to a torrent.
    std::shared_ptr<Connection> take_connection(Connection& c);

    int port() const { return port_; }
    bool is_open(int port) const { return ports_.contains(port); }
    std::size_t pending_connections() const { return connections_.size(); }

private:
    struct OpenPort {
        ListeningSocket socket;
        int reservations = 0;
    };
    void check_close(int port);
    void close_oldest_pending();
    void close_port(OpenPort& open);

    RawServer& rawserver_;
    int port_ = 0;
    std::map<int, OpenPort> ports_;
    std::unordered_map<std::string, Encoder*> torrents_;
    struct Pending {
        std::shared_ptr<Connection> connection;
        std::uint64_t arrival;
    };
    std::unordered_map<const SingleSocket*, Pending> connections_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace qfdl
