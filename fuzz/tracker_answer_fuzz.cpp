// A tracker's HTTP body: only BTFailure may escape the checked parse, and
// what it accepts is well formed.
#include "engine/common/failure.h"
#include "engine/net/Rerequester.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TrackerAnswer answer;
    try {
        answer = parse_tracker_answer(fuzz::bytes_of(data, size));
    } catch (const BTFailure&) {
        return 0;
    }
    if (answer.failure_reason) return 0;
    fuzz::require(!answer.interval || *answer.interval > 0, "a positive interval");
    fuzz::require(!answer.min_interval || *answer.min_interval > 0, "a positive min interval");
    fuzz::require(answer.num_peers >= 0 && answer.done_peers >= 0, "counts are not negative");
    for (const TrackerAnswer::Peer& peer : answer.peers) {
        fuzz::require(!peer.peer_id || peer.peer_id->size() == 20, "20-byte peer ids");
    }
    return 0;
}
