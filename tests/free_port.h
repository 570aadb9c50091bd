#pragma once
// Ports for test servers and engines that must listen on a number chosen
// before they start.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

namespace qfdl::test {

// A TCP port free a moment ago on every address. It is drawn at random below
// the kernel's ephemeral ports (32768 and up): connections that tests running
// at the same time open take their local ports from that range, and one of
// them holding the port would make the engine's listening bind fail.
inline int free_port() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below_ephemeral(10000, 32000);
    for (;;) {
        const int port = below_ephemeral(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
}

}  // namespace qfdl::test
