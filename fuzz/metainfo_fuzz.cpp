// A fetched metainfo through bdecode and the conversion, under both name
// rules (this platform's and Windows'): only BTFailure may escape, and an
// accepted record keeps the invariants its readers rely on.
#include "engine/common/failure.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/metainfo/bencode.h"
#include "engine/metainfo/metainfo_json.h"
#include "fuzz_support.h"

#include <numeric>

using namespace qfdl;

namespace {

void check_record(ConvertedMetainfo& metainfo) {
    // The 64-bit zero sets the type of the running sum; a plain 0 would add in int and cut large
    // totals.
    fuzz::require(
        std::accumulate(metainfo.sizes.begin(), metainfo.sizes.end(), std::int64_t{0}) == metainfo.total_bytes,
        "the sizes add up to total_bytes");
    // Holds both ways: a batch without the list fails, and so does a single file with one.
    fuzz::require(metainfo.is_batch == metainfo.files_fs.has_value(), "files_fs exactly in the multi-file form");
    if (metainfo.files_fs) {
        fuzz::require(metainfo.files_fs->size() == metainfo.sizes.size(), "files_fs pairs with sizes");
    } else {
        fuzz::require(metainfo.sizes.size() == 1, "one size in the single-file form");
    }
    fuzz::require(metainfo.piece_length > 0, "a positive piece length");
    fuzz::require(metainfo.infohash.size() == 20, "a 20-byte infohash");
    for (const std::string& hash : metainfo.hashes) fuzz::require(hash.size() == 20, "20-byte piece digests");
    // Stays empty when no encoding error is shown; each further call replaces the text. The JSON
    // result is dropped, since the call only has to finish or throw BTFailure.
    std::string report;
    metainfo.show_encoding_errors([&](Severity, const std::string& text) { report = text; });
    metainfo_json(metainfo, report);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, so every conversion runs under the same
    // encoding.
    set_filesystem_encoding("", [](Severity, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value decoded;
    try {
        decoded = bdecode(fuzz::bytes_of(data, size));
    } catch (const BTFailure&) {
        return 0;
    }
    // One decoded value serves both rules. The try is inside the loop, so a record refused under
    // the first rule is still converted under the second.
    for (const bool windows_names : {false, true}) {
        try {
            ConvertedMetainfo metainfo(decoded, windows_names);
            check_record(metainfo);
        } catch (const BTFailure&) {
        }
    }
    return 0;
}
