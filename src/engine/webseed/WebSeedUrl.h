#pragma once
// Where a web seed publishes each file of a torrent, and which parts of which
// files a span of the torrent's bytes covers.

#include "engine/metainfo/ConvertedMetainfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qfdl {

// One URL per file (pairs with metainfo.sizes). Single file: a `base` ending
// in "/" names a folder holding the file, any other names the file itself.
// Multi-file: `base` names the folder that holds the torrent's folder.
std::vector<std::string> web_seed_file_urls(const std::string& base, const ConvertedMetainfo& metainfo);

// `length` bytes of file `file` from `offset`.
struct FileSpan {
    std::size_t file;
    std::int64_t offset;
    std::int64_t length;
    bool operator==(const FileSpan&) const = default;
};

// The files' parts that torrent bytes [start, start + length) cover, in
// order; empty files are left out.
std::vector<FileSpan> file_spans(const std::vector<std::int64_t>& sizes, std::int64_t start, std::int64_t length);

}  // namespace qfdl
