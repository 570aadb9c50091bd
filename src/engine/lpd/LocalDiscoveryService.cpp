/*
 * Drives a LocalDiscovery from one background thread that alternates between sending a due
 * announce and waiting briefly for a datagram. The mutex covers the discovery state and the
 * failure text, not the network calls or the `found_` callback. An error on opening or receiving
 * is stored and ends the thread; a failed send does not.
 */
#include "engine/lpd/LocalDiscoveryService.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qfdl {

LocalDiscoveryService::LocalDiscoveryService(LocalDiscovery discovery, OpenChannel open, Found found,
                                             std::function<double()> clock)
    : discovery_(std::move(discovery)),
      open_(std::move(open)),
      found_(std::move(found)),
      clock_(std::move(clock)),
      thread_([this] { run(); }) {}

LocalDiscoveryService::~LocalDiscoveryService() {
    // The flag must be set before the join, as run checks it once per pass. A running `found_`
    // call is waited for too.
    stopping_ = true;
    thread_.join();
}

void LocalDiscoveryService::set_port(int port) {
    std::lock_guard lock(mutex_);
    discovery_.set_port(port);
}

std::optional<std::string> LocalDiscoveryService::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void LocalDiscoveryService::end(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
}

void LocalDiscoveryService::run() {
    std::unique_ptr<LpdChannel> channel;
    try {
        channel = open_();
    } catch (const std::system_error& e) {
        end(e.what());
        return;
    }
    while (!stopping_) {
        std::optional<std::string> announce;
        double wait = kPollSeconds;
        {
            std::lock_guard lock(mutex_);
            announce = discovery_.announce_due(clock_());
            // With 10 seconds to go the wait stays at 0.25; with 0.1 left it shrinks to 0.1, so
            // the announce goes out on time.
            wait = std::min(wait, discovery_.until_next(clock_()));
        }
        try {
            // A send the system refuses (no route for the moment) is a lost
            // announce, as UDP allows; the next one tries again.
            if (announce) channel->send(*announce);
        } catch (const std::system_error&) {
        }
        std::optional<LpdChannel::Heard> heard;
        try {
            heard = channel->receive(wait);
        } catch (const std::system_error& e) {
            end(e.what());
            return;
        }
        if (!heard) continue;
        std::optional<LanPeer> peer;
        {
            std::lock_guard lock(mutex_);
            peer = discovery_.heard(heard->data, heard->sender, clock_());
        }
        // Called unlocked, so the callback may itself use set_port or failure without a deadlock.
        if (peer) found_(std::move(*peer));
    }
}

}  // namespace qfdl
