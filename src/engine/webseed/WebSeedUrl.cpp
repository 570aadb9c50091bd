/*
 * Builds each file's URL by joining percent-encoded names onto the base, and cuts a range of
 * torrent bytes into parts by walking the files as one continuous stream. A span's file index
 * counts in the order of the sizes, so it also selects the matching URL.
 */
#include "engine/webseed/WebSeedUrl.h"

#include "engine/common/text_codes.h"

#include <algorithm>

namespace qfdl {

namespace {

// A path segment with every byte but letters, digits and "-._~" escaped.
std::string encode_segment(std::string_view segment) { return percent_encode(segment, "-._~"); }

}  // namespace

std::vector<std::string> web_seed_file_urls(const std::string& base, const ConvertedMetainfo& metainfo) {
    const bool folder = !base.empty() && base.back() == '/';
    if (!metainfo.is_batch) return {folder ? base + encode_segment(metainfo.raw_name) : base};
    const std::string top = (folder ? base : base + "/") + encode_segment(metainfo.raw_name);
    std::vector<std::string> urls;
    urls.reserve(metainfo.raw_paths.size());
    for (const std::vector<std::string>& path : metainfo.raw_paths) {
        std::string url = top;
        // Components are encoded one by one, so a slash inside a name is escaped while the joining
        // ones stay separators.
        for (const std::string& component : path) url += "/" + encode_segment(component);
        urls.push_back(std::move(url));
    }
    return urls;
}

std::vector<FileSpan> file_spans(const std::vector<std::int64_t>& sizes, std::int64_t start, std::int64_t length) {
    std::vector<FileSpan> spans;
    const std::int64_t end = start + length;
    std::int64_t file_start = 0;
    for (std::size_t i = 0; i < sizes.size() && file_start < end; ++i) {
        const std::int64_t file_end = file_start + sizes[i];
        const std::int64_t from = std::max(start, file_start);
        const std::int64_t to = std::min(end, file_end);
        // With sizes 10, 0, 20, start 5 and length 10, this yields 5 bytes at offset 5 of file 0
        // and 5 bytes at offset 0 of file 2.
        if (from < to) spans.push_back(FileSpan{i, from - file_start, to - from});
        file_start = file_end;
    }
    return spans;
}

}  // namespace qfdl
