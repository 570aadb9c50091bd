#pragma once
// The validated, converted view of a metainfo file: what every other part
// of the engine reads about a torrent. Names are repaired rather than
// refused; the repairs are reported once through show_encoding_errors.

#include "engine/common/failure.h"
#include "engine/common/value.h"
#include "platform/codepage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

// Structural checks of a decoded metainfo; each throws BTFailure naming the
// first fault. check_message covers the top level and runs check_info.
void check_message(const Value& message);
void check_info(const Value& info);

// The process-wide file-system encoding that names are converted into. Set
// once at start (empty `encoding` means the platform's); an unknown one is
// reported through `errorfunc` and "ascii" is used.
void set_filesystem_encoding(const std::string& encoding, const ErrorFunc& errorfunc);
std::string filesystem_encoding();

// The endless candidates for renaming `name`: "readme.txt" gives
// "readme.0.txt", "readme.1.txt", ...; a directory "docs.old" gives "docs.old.0", ...
class NameGenerator {
public:
    NameGenerator(const std::string& name, bool is_dir);
    std::string next();

private:
    std::string prefix_;
    std::string suffix_;
    std::uint64_t index_ = 0;
};

NameGenerator generate_names(const std::string& name, bool is_dir);

class ConvertedMetainfo {
public:
    // Validates and converts a decoded metainfo; throws BTFailure on a
    // fault. `windows_names` adjusts names to what Windows accepts; it is
    // always wanted on Windows and tests may ask for it elsewhere.
    explicit ConvertedMetainfo(const Value& metainfo, bool windows_names = platform::kWindowsFileNames);

    // Reports the most serious name repair, if any, and marks them reported.
    void show_encoding_errors(const ErrorFunc& errorfunc);

    bool bad_torrent_wrongfield = false;
    bool bad_torrent_unsolvable = false;
    bool bad_torrent_noncharacter = false;
    bool bad_conversion = false;
    bool bad_windows = false;
    bool bad_path = false;
    bool reported_errors = false;
    bool is_batch = false;
    // Multi-file form: each kept file's path below the top directory in the
    // file-system encoding; pairs with `sizes` by position.
    std::optional<std::vector<std::string>> files_fs;
    std::int64_t total_bytes = 0;
    std::vector<std::int64_t> sizes;
    std::string name;     // UTF-8
    std::string name_fs;  // file-system encoding
    std::int64_t piece_length = 0;
    std::string announce;
    // HTTP servers holding the same data ("url-list"), as written; the key
    // lies outside "info", so it never changes the infohash.
    std::vector<std::string> url_list;
    // The names as the metainfo writes them, which is how the publisher's
    // server names the files: "name", and per kept file (multi-file form,
    // pairs with `sizes`) the "path" components.
    std::string raw_name;
    std::vector<std::vector<std::string>> raw_paths;
    std::vector<std::string> hashes;  // 20-byte SHA-1 digests, one per piece
    std::string infohash;             // 20-byte SHA-1 digest of the bencoded info dictionary

private:
    std::string encoding_;  // the file-system encoding the names were converted into
};

}  // namespace qfdl
