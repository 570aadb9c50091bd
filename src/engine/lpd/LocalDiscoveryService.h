#pragma once
// Runs a LocalDiscovery on a thread of its own: opens the datagram channel,
// sends the announces when due and reads what the LAN sends, handing each
// peer worth dialling to `found`. Where the channel cannot open (no multicast
// route, no network) or fails later, discovery ends quietly and the torrent
// goes on with its other peer sources. Destruction stops the thread within
// one receive wait (kPollSeconds).

#include "engine/lpd/LocalDiscovery.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qfdl {

// The datagrams of discovery: the group's announces out, the LAN's in.
class LpdChannel {
public:
    struct Heard {
        std::string data;
        std::string sender;  // the address's text, as peer_address writes it
    };
    virtual ~LpdChannel() = default;
    // Throws std::system_error when the system refuses the datagram.
    virtual void send(std::string_view datagram) = 0;
    // Waits up to `timeout` seconds for one datagram; throws std::system_error.
    virtual std::optional<Heard> receive(double timeout) = 0;
};

class LocalDiscoveryService {
public:
    // Runs on the service's thread and may throw std::system_error.
    using OpenChannel = std::function<std::unique_ptr<LpdChannel>()>;
    // Called on the service's thread: hand the peer over to the loop.
    using Found = std::function<void(LanPeer)>;

    static constexpr double kPollSeconds = 0.25;

    LocalDiscoveryService(LocalDiscovery discovery, OpenChannel open, Found found, std::function<double()> clock);
    ~LocalDiscoveryService();
    LocalDiscoveryService(const LocalDiscoveryService&) = delete;
    LocalDiscoveryService& operator=(const LocalDiscoveryService&) = delete;

    // Any thread: the listening port changed; it is announced at once.
    void set_port(int port);
    // Any thread: why discovery ended, or nothing while it runs.
    std::optional<std::string> failure() const;

private:
    void run();
    void end(std::string why);

    LocalDiscovery discovery_;  // guarded by mutex_
    OpenChannel open_;
    Found found_;
    std::function<double()> clock_;
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace qfdl
