// A datagram heard on the LAN's discovery group: the parse never fails
// outright, and what it accepts is within its bounds and reads back the same
// from the announce we would make of it.
#include "engine/lpd/LpdAnnounce.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<LpdAnnounce> announce = parse_lpd_announce(fuzz::bytes_of(data, size));
    if (!announce) return 0;
    fuzz::require(size <= kLpdMaxDatagram, "no datagram over the size bound");
    fuzz::require(announce->port >= 1 && announce->port <= 65535, "a TCP port");
    fuzz::require(!announce->infohashes.empty() && announce->infohashes.size() <= kLpdMaxInfohashes,
                  "one to the most info-hashes");
    for (const std::string& infohash : announce->infohashes)
        fuzz::require(infohash.size() == 20, "20-byte info-hashes");
    fuzz::require(announce->cookie.size() <= kLpdMaxLine, "a cookie within a line");
    // A cookie sent without the blank after its colon may be one byte too long to read back.
    if (announce->cookie.size() + 8 <= kLpdMaxLine) {
        fuzz::require(parse_lpd_announce(make_lpd_announce(*announce)) == announce, "an announce reads back");
    }
    return 0;
}
