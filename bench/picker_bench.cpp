// The piece picker under a large swarm: choosing the next piece for a peer,
// and the bucket moves of have messages and departures.

#include "engine/common/random.h"
#include "engine/transfer/Bitfield.h"
#include "engine/transfer/PiecePicker.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using qfdl::Bitfield;
using qfdl::PiecePicker;
using qfdl::Random;

constexpr std::int64_t kPieces = 100000;
constexpr int kPeers = 200;

// A swarm of kPeers connected peers, each holding every piece with chance
// `share`, past the random-first phase, with a few pieces under way.
struct Swarm {
    explicit Swarm(double share)
        : picker(kPieces, qfdl::PiecePickerSettings{.rarest_first_cutoff = 4}), requested(kPieces, false) {
        Random::engine().seed(42);
        for (int p = 0; p < kPeers; ++p) {
            Bitfield& have = peers.emplace_back(kPieces);
            for (std::int64_t i = 0; i < kPieces; ++i) {
                if (Random::engine().real() < share) {
                    have.set(i);
                    picker.got_have(i);
                }
            }
        }
        for (std::int64_t i = 0; i < 8; ++i) picker.complete(i * 997);
        for (std::int64_t i = 0; i < 20; ++i) {
            const std::int64_t piece = Random::engine().between(8000, kPieces - 1);
            picker.requested(piece);
            requested[static_cast<std::size_t>(piece)] = true;
        }
    }

    PiecePicker picker;
    std::vector<Bitfield> peers;
    std::vector<bool> requested;
};

void BM_PickerNext(benchmark::State& state) {
    Swarm swarm(static_cast<double>(state.range(0)) / 100.0);
    std::size_t peer = 0;
    for (auto _ : state) {
        const Bitfield& have = swarm.peers[peer];
        // Started pieces are fully handed out, so the peer is offered fresh ones.
        auto choice =
            swarm.picker.next([&](std::int64_t i) { return have[i] && !swarm.requested[static_cast<std::size_t>(i)]; });
        benchmark::DoNotOptimize(choice);
        peer = (peer + 1) % swarm.peers.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickerNext)->Arg(5)->Arg(50)->Arg(95);

void BM_PickerHaveChurn(benchmark::State& state) {
    Swarm swarm(0.5);
    std::vector<std::int64_t> pieces(4096);
    for (auto& p : pieces) p = Random::engine().between(0, kPieces - 1);
    std::size_t n = 0;
    for (auto _ : state) {
        const std::int64_t piece = pieces[n++ % pieces.size()];
        swarm.picker.got_have(piece);
        swarm.picker.lost_have(piece);
    }
    // Two bucket moves per iteration.
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_PickerHaveChurn);

}  // namespace

BENCHMARK_MAIN();
