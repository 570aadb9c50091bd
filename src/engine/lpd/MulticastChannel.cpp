#include "engine/lpd/MulticastChannel.h"

#include "engine/lpd/LpdAnnounce.h"
#include "platform/multicast.h"
#include "platform/udp.h"

namespace qfdl {

std::unique_ptr<LpdChannel> MulticastChannel::open(const LpdGroup& group) {
    platform::Socket socket =
        platform::open_udp_socket(group.ipv6 ? platform::AddressFamily::ipv6 : platform::AddressFamily::ipv4);
    // IPv6 only: the IPv4 group's datagrams are the other channel's to read.
    if (group.ipv6) platform::set_ipv6_only(socket, true);
    platform::share_udp_port(socket);
    platform::bind_socket(socket, "", kLpdPort);
    platform::join_multicast_group(socket, group.address);
    platform::set_multicast_ttl(socket, 1);
    platform::set_multicast_loop(socket, true);
    return std::unique_ptr<LpdChannel>(new MulticastChannel(std::move(socket), group));
}

void MulticastChannel::send(std::string_view datagram) {
    platform::send_datagram(socket_, group_.address, kLpdPort, datagram);
}

std::optional<LpdChannel::Heard> MulticastChannel::receive(double timeout) {
    // One byte past the bound, so that an oversized datagram stays recognisable once cut.
    std::optional<platform::Datagram> got = platform::receive_datagram(socket_, kLpdMaxDatagram + 1, timeout);
    if (!got) return std::nullopt;
    return Heard{std::move(got->data), std::move(got->address)};
}

}  // namespace qfdl
