// A datagram from the gateway's NAT-PMP/PCP port, read as each answer we
// wait for: accepted mappings name a port, answers to others are dropped.
#include "engine/portmap/pmp_messages.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram = fuzz::bytes_of(data, size);
    const portmap::PcpNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const auto& answer :
         {portmap::parse_natpmp_map_answer(datagram), portmap::parse_pcp_map_answer(datagram, nonce)}) {
        if (!answer || answer->result != 0) continue;
        fuzz::require(answer->external_port > 0 || answer->lifetime == 0, "a mapping names its port");
        fuzz::require(answer->external_port <= 65535 && answer->internal_port <= 65535, "ports in range");
    }
    if (const auto address = portmap::parse_natpmp_address_answer(datagram))
        fuzz::require(address->size() >= 7 && address->size() <= 15, "a dotted address");
    return 0;
}
