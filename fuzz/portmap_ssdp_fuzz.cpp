// An SSDP answer from any host on the LAN: whatever is accepted names an
// http URL on the sender's own address with a path.
#include "engine/portmap/upnp_messages.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto url = portmap::parse_ssdp_answer(fuzz::bytes_of(data, size), "192.168.1.1");
    if (!url) return 0;
    fuzz::require(url->host == "192.168.1.1", "the location is on the sender");
    fuzz::require(url->port >= 1 && url->port <= 65535, "a port in range");
    fuzz::require(!url->path.empty() && url->path.front() == '/', "an absolute path");
    fuzz::require(url->path.size() <= portmap::kMaxUrlLength, "a bounded path");
    return 0;
}
