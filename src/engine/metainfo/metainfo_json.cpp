/*
 * Writes the JSON text by hand, appending member after member to one string. metainfo_json passes
 * names, paths, URLs and the report through json_string, which first repairs the UTF-8 and then
 * escapes what JSON forbids between quotes; numbers, booleans and the hex infohash need neither.
 */
#include "engine/metainfo/metainfo_json.h"

#include "engine/common/text_codes.h"
#include "engine/metainfo/utf8.h"

#include <cstdio>

namespace qfdl {

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    // Repairing comes first, so the bytes of multi-byte characters, all 0x80 or above, can pass
    // through the default branch unchanged.
    for (const char c : repair_utf8(bytes)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string metainfo_json(const ConvertedMetainfo& m, const std::optional<std::string>& encoding_report) {
    std::string out = "{\n";
    out += "  \"name\": " + json_string(m.name) + ",\n";
    out += "  \"name_fs\": " + json_string(m.name_fs) + ",\n";
    out += "  \"infohash\": \"" + lowercase_hex(m.infohash) + "\",\n";
    out += "  \"total_bytes\": " + std::to_string(m.total_bytes) + ",\n";
    out += "  \"piece_length\": " + std::to_string(m.piece_length) + ",\n";
    out += "  \"pieces\": " + std::to_string(m.hashes.size()) + ",\n";
    out += "  \"announce\": " + json_string(m.announce) + ",\n";
    out += "  \"url_list\": [";
    for (std::size_t i = 0; i < m.url_list.size(); ++i) out += (i == 0 ? "" : ", ") + json_string(m.url_list[i]);
    out += "],\n";
    out += std::string("  \"is_batch\": ") + (m.is_batch ? "true" : "false") + ",\n";
    out += "  \"files\": [";
    const auto add_file = [&](const std::string& path, std::int64_t size, bool first) {
        out += std::string(first ? "\n" : ",\n") + "    {\"path\": " + json_string(path) +
               ", \"size\": " + std::to_string(size) + "}";
    };
    // files_fs and sizes run in parallel: sizes must have an entry for each path. Without files_fs
    // the metainfo is a single file, listed under its own name with the total size.
    if (m.files_fs) {
        for (std::size_t i = 0; i < m.files_fs->size(); ++i) add_file((*m.files_fs)[i], m.sizes[i], i == 0);
    } else {
        add_file(m.name_fs, m.total_bytes, true);
    }
    // An empty list closes on its opening line, as "files": [].
    out += m.sizes.empty() ? "],\n" : "\n  ],\n";
    out += "  \"encoding_report\": " + (encoding_report ? json_string(*encoding_report) : std::string("null")) + "\n";
    return out + "}\n";
}

}  // namespace qfdl
