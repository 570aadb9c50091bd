#pragma once
// Discovery's datagrams over the platform's UDP: a socket on the group's port,
// shared with the other clients of this host, member of the group, sending
// with a TTL of 1 so that announces stay on the local link.

#include "engine/lpd/LocalDiscoveryService.h"
#include "platform/socket.h"

#include <memory>

namespace qfdl {

class MulticastChannel : public LpdChannel {
public:
    // Throws std::system_error where the host cannot join the group (no
    // multicast route or interface) or the port cannot be shared.
    static std::unique_ptr<LpdChannel> open();

    void send(std::string_view datagram) override;
    std::optional<Heard> receive(double timeout) override;

private:
    explicit MulticastChannel(platform::Socket socket) : socket_(std::move(socket)) {}

    platform::Socket socket_;
};

}  // namespace qfdl
