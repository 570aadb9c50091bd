#pragma once
// A converted metainfo as one JSON object, for tools that inspect .torrent
// files. Names are arbitrary bytes: the output is valid JSON all the same.

#include "engine/metainfo/ConvertedMetainfo.h"

#include <optional>
#include <string>
#include <string_view>

namespace qfdl {

// `bytes` as a JSON string literal: ill-formed UTF-8 becomes U+FFFD and
// control characters are escaped.
std::string json_string(std::string_view bytes);

// name, name_fs, infohash (hex), total_bytes, piece_length, pieces (count),
// announce, is_batch, files (path and size of each kept file) and
// encoding_report (the repair report, or null).
std::string metainfo_json(const ConvertedMetainfo& metainfo, const std::optional<std::string>& encoding_report);

}  // namespace qfdl
