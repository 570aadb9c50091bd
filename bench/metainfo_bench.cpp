// Decoding and converting a large metainfo: 100,000 pieces and 1,000 files
// in ten folders, with non-ASCII names.

#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/metainfo/bencode.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the shared input for the three benchmarks as bencoded text, so each of them starts from
// the same bytes.
std::string large_metainfo() {
    using qfdl::Dict;
    using qfdl::List;
    using qfdl::Value;
    List files;
    for (int i = 0; i < 1000; ++i) {
        // Integer division puts a hundred consecutive files in each folder: file 250 goes into the
        // folder ending in 2.
        List path{Value("\xE8\xB5\x84\xE6\xBA\x90" + std::to_string(i / 100)),
                  Value("file " + std::to_string(i) + ".pak")};
        files.emplace_back(Dict{{"length", Value(5368709LL + i)}, {"path", Value(std::move(path))}});
    }
    std::string pieces;
    // Each digest is one byte repeated 20 times, giving 2,000,000 bytes; the narrowing cast wraps,
    // so piece 256 repeats piece 0.
    for (int i = 0; i < 100000; ++i) pieces += std::string(20, static_cast<char>(i));
    Dict info{{"files", Value(std::move(files))},
              {"name", Value("\xE6\xB8\xB8\xE6\x88\x8F")},
              {"piece length", Value(65536)},
              {"pieces", Value(std::move(pieces))}};
    return qfdl::bencode(
        Value(Dict{{"announce", Value("http://127.0.0.1:6969/announce")}, {"info", Value(std::move(info))}}));
}

void BM_Bdecode(benchmark::State& state) {
    // Built before the loop, so only decoding is timed.
    const std::string encoded = large_metainfo();
    for (auto _ : state) benchmark::DoNotOptimize(qfdl::bdecode(encoded));
    // Total bytes over all iterations, from which the library reports a throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_Bdecode)->Unit(benchmark::kMillisecond);

void BM_ConvertedMetainfo(benchmark::State& state) {
    qfdl::set_filesystem_encoding("UTF-8", [](qfdl::Severity, const std::string&) {});
    const qfdl::Value decoded = qfdl::bdecode(large_metainfo());
    // The decoded value is const and reused, which keeps decoding out of this timing.
    for (auto _ : state) benchmark::DoNotOptimize(qfdl::ConvertedMetainfo(decoded));
}
BENCHMARK(BM_ConvertedMetainfo)->Unit(benchmark::kMillisecond);

void BM_DecodeAndConvert(benchmark::State& state) {
    qfdl::set_filesystem_encoding("UTF-8", [](qfdl::Severity, const std::string&) {});
    const std::string encoded = large_metainfo();
    // The decoded value is a temporary here, so destroying it is timed too.
    for (auto _ : state) benchmark::DoNotOptimize(qfdl::ConvertedMetainfo(qfdl::bdecode(encoded)));
}
BENCHMARK(BM_DecodeAndConvert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
