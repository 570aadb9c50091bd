#pragma once
// Makes the v1 metainfo (.torrent) of a file or a folder: what a publisher
// puts beside the installer. Folders contribute their files in sorted order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qfdl {

// Bytes hashed so far and the total to hash; called after every chunk read.
using HashProgress = std::function<void(std::int64_t done, std::int64_t total)>;

inline constexpr std::int64_t kMinPieceLength = std::int64_t{1} << 14;  // one request block
inline constexpr std::int64_t kMaxPieceLength = std::int64_t{1} << 26;

// A piece length for `total_bytes`: the smallest power of two that keeps the
// piece count at or below 2000, between 256 KiB and 4 MiB.
std::int64_t default_piece_length(std::int64_t total_bytes);

struct MadeTorrent {
    std::string metainfo;  // the bencoded file
    std::string infohash;  // 20 bytes
    std::int64_t total_bytes = 0;
    std::int64_t piece_length = 0;
    std::vector<std::string> skipped;  // entries the metainfo cannot name (hidden, special files)
};

// Hashes `path` (a file, or a folder walked recursively) for tracker
// `announce`; `web_seeds` (http or https URLs where the same data is
// published) go to "url-list". `piece_length` 0 picks default_piece_length; others must be
// powers of two from kMinPieceLength to kMaxPieceLength. Bad input throws
// BTFailure with a text for the user.
MadeTorrent make_torrent(const std::string& announce, const std::string& path, std::int64_t piece_length,
                         const HashProgress& progress = {}, const std::vector<std::string>& web_seeds = {});

}  // namespace qfdl
