#pragma once
// What the port mapper needs of the network, behind an interface so that
// tests talk to a fake router: the routing facts, one datagram socket, and
// single HTTP exchanges with the router. Used from the mapper's thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/udp.h"

namespace qfdl::portmap {

class RouterLink {
public:
    virtual ~RouterLink() = default;

    virtual std::optional<std::string> default_gateway() = 0;
    // The local address used towards `address` (no packet is sent).
    virtual std::optional<std::string> local_address_towards(const std::string& address) = 0;
    // Multicast goes out of the interface of `local_address`, one hop only.
    // Returns false when the datagram could not be sent.
    virtual bool send(const std::string& address, int port, std::string_view data,
                      const std::string& local_address) = 0;
    // One datagram that arrives within `timeout` seconds.
    virtual std::optional<platform::Datagram> receive(double timeout) = 0;
    // Whether a program of this machine listens on TCP `port` (true when unsure).
    virtual bool port_in_use(int port) = 0;
    // Sends `request` to host:port over TCP and returns the bytes answered
    // until the connection closes or `complete` says the answer is whole;
    // nothing on a failure, on `timeout` seconds passing, on more than
    // `max_bytes`, or when `cancelled` turns true (checked often).
    virtual std::optional<std::string> http(const std::string& host, int port, std::string_view request,
                                            std::size_t max_bytes, double timeout,
                                            const std::function<bool(std::string_view)>& complete,
                                            const std::function<bool()>& cancelled) = 0;
};

// The link over the system's sockets; throws std::system_error when no
// datagram socket can be opened.
std::unique_ptr<RouterLink> make_system_router_link();

}  // namespace qfdl::portmap
