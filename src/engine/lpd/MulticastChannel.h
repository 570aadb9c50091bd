#pragma once
// Discovery's datagrams over the platform's UDP, one family's group each: a
// socket on the group's port, shared with the other clients of this host,
// member of the group, sending with a TTL (hop limit) of 1 so that announces
// stay on the local link.

#include "engine/lpd/LocalDiscoveryService.h"
#include "engine/lpd/LpdAnnounce.h"
#include "platform/socket.h"

#include <memory>

namespace qfdl {

class MulticastChannel : public LpdChannel {
public:
    // Throws std::system_error where the host cannot join the group (no
    // multicast route or interface, no IPv6) or the port cannot be shared.
    static std::unique_ptr<LpdChannel> open(const LpdGroup& group = kLpdGroupIpv4);

    void send(std::string_view datagram) override;
    std::optional<Heard> receive(double timeout) override;

private:
    MulticastChannel(platform::Socket socket, const LpdGroup& group) : socket_(std::move(socket)), group_(group) {}

    platform::Socket socket_;
    LpdGroup group_;
};

}  // namespace qfdl
