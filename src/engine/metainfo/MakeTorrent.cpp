/*
 * Builds a torrent from a file or folder on disk. make_torrent checks its arguments, gathers the
 * files, settles the piece length and streams the files through one PieceHasher before encoding
 * the result. The hashes and the "files" entries both follow the order of the same vector, which
 * must not change between the two steps. Sizes noted while gathering are binding: a file whose
 * size differs at hashing time ends the run with BTFailure.
 */
#include "engine/metainfo/MakeTorrent.h"

#include "engine/common/failure.h"
#include "engine/common/value.h"
#include "engine/metainfo/bencode.h"
#include "platform/file_io.h"
#include "platform/sha1.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qfdl {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kTargetMaxPieces = 2000;
constexpr std::int64_t kDefaultMinPieceLength = std::int64_t{1} << 18;
constexpr std::int64_t kDefaultMaxPieceLength = std::int64_t{1} << 22;
// Bounds the read buffer whatever the size of the file; it is independent of the piece length.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// One file of the piece space: where to read it and its path in the metainfo.
struct SourceFile {
    std::string disk_path;
    std::vector<std::string> components;  // UTF-8, below the top folder
    std::int64_t size = 0;
};

std::string utf8_name(const fs::path& path) {
    // u8string gives UTF-8 on every platform but as char8_t, so the bytes are copied over into a
    // plain string.
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// Names the engine refuses as a path component (and so would refuse the torrent).
bool acceptable_name(const std::string& name) {
    if (name.empty() || name[0] == '.' || name[0] == '~') return false;
    // A backslash is legal in POSIX file names, yet such files are skipped too, as the engine
    // would refuse them.
    return name.find_first_of("/\\") == std::string::npos;
}

std::string join(const std::vector<std::string>& components) {
    std::string out;
    for (const std::string& c : components) out += (out.empty() ? "" : "/") + c;
    return out;
}

// An http or https URL with a host and no blanks or control bytes.
bool is_http_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    std::string scheme = url.substr(0, scheme_end == std::string::npos ? 0 : scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool bad_bytes = std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    const bool has_host = scheme_end != std::string::npos && scheme_end + 3 < url.size() && url[scheme_end + 3] != '/';
    return (scheme == "http" || scheme == "https") && has_host && !bad_bytes;
}

void check_announce(const std::string& announce) {
    if (!is_http_url(announce)) {
        throw BTFailure("not a tracker URL (http://HOST[:PORT]/PATH expected): " + announce);
    }
}

void check_web_seed(const std::string& url) {
    if (!is_http_url(url)) throw BTFailure("not a web seed URL (http://HOST[:PORT]/PATH expected): " + url);
}

void check_piece_length(std::int64_t piece_length) {
    if (piece_length < kMinPieceLength || piece_length > kMaxPieceLength ||
        !std::has_single_bit(static_cast<std::uint64_t>(piece_length))) {
        throw BTFailure("piece size must be a power of two from " + std::to_string(kMinPieceLength) + " to " +
                        std::to_string(kMaxPieceLength) + " bytes, not " + std::to_string(piece_length));
    }
}

// Adds the files below `folder` in sorted order; names the metainfo cannot
// hold and entries that are neither files nor folders go to `skipped`.
void collect(const fs::path& folder, std::vector<std::string>& below, std::vector<SourceFile>& files,
             std::vector<std::string>& skipped) {
    std::vector<fs::directory_entry> entries;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) entries.push_back(entry);
    } catch (const fs::filesystem_error& e) {
        throw BTFailure("cannot read folder " + folder.string() + ": " + e.code().message());
    }
    // Directory iteration has no defined order. Sorting by the UTF-8 bytes makes the same folder
    // give the same piece space, and with it the same infohash, on each run.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return utf8_name(a.path().filename()) < utf8_name(b.path().filename());
    });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = utf8_name(entry.path().filename());
        // `below` is one path shared by the whole recursion: each entry pushes its name and pops
        // it at the end of the loop body, so a branch added here must not skip the pop.
        below.push_back(name);
        const platform::PathInfo info = platform::stat_path(entry.path().string());
        // Passing an error code keeps is_symlink from throwing; a failed query counts as not a
        // link.
        std::error_code ignored;
        // A linked folder could lead back up the tree; linked files are fine.
        const bool linked_folder = info.is_directory && entry.is_symlink(ignored);
        if (!acceptable_name(name) || linked_folder || !(info.is_directory || info.is_regular)) {
            skipped.push_back(join(below));
        } else if (info.is_directory) {
            collect(entry.path(), below, files, skipped);
        } else {
            files.push_back({entry.path().string(), below, info.size});
        }
        below.pop_back();
    }
}

// Cuts the piece space into pieces and hashes each one.
class PieceHasher {
public:
    PieceHasher(std::int64_t piece_length, std::int64_t total, const HashProgress& progress)
        : piece_length_(piece_length), total_(total), progress_(progress) {
        // A piece never exceeds this length, so the buffer is allocated once and reused.
        piece_.reserve(static_cast<std::size_t>(piece_length));
    }

    // The end of a file does not end a piece. With a piece length of 4, files of 3 and 6 bytes
    // give pieces of 4, 4 and 1 bytes, the first spanning both files and the last hashed by
    // finish.
    void add_file(const SourceFile& file) {
        platform::File in = platform::File::open(file.disk_path, platform::OpenMode::read_only);
        std::string chunk(kReadChunk, '\0');
        std::int64_t offset = 0;
        while (offset < file.size) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(file.size - offset, kReadChunk));
            const std::size_t got = in.read_at(offset, chunk.data(), want);
            // A read of nothing before the noted size would otherwise repeat forever.
            if (got == 0) throw BTFailure(file.disk_path + " got shorter while it was read");
            add(std::string_view(chunk.data(), got));
            offset += static_cast<std::int64_t>(got);
            if (progress_) progress_(done_, total_);
        }
        // The loop stops at the noted size, so a file that grew is noticed only here.
        if (platform::stat_path(file.disk_path).size != file.size) {
            throw BTFailure(file.disk_path + " changed size while it was read");
        }
    }

    // Call once, after the last file: it hashes the short last piece, if any, and moves the
    // digests out.
    std::string finish() {
        if (!piece_.empty()) end_piece();
        return std::move(pieces_);
    }

private:
    void add(std::string_view data) {
        while (!data.empty()) {
            // There is always room for at least one byte, because a full piece is ended at once
            // below; each round therefore consumes data.
            const std::size_t room = static_cast<std::size_t>(piece_length_) - piece_.size();
            const std::size_t take = std::min(room, data.size());
            piece_.append(data.substr(0, take));
            data.remove_prefix(take);
            done_ += static_cast<std::int64_t>(take);
            if (piece_.size() == static_cast<std::size_t>(piece_length_)) end_piece();
        }
    }

    void end_piece() {
        pieces_ += platform::sha1(piece_);
        piece_.clear();
    }

    std::int64_t piece_length_;
    std::int64_t total_;
    // A reference, so the callback must outlive the hasher.
    const HashProgress& progress_;
    std::int64_t done_ = 0;
    std::string piece_;
    std::string pieces_;
};

}  // namespace

std::int64_t default_piece_length(std::int64_t total_bytes) {
    // Doubles the length until the rounded-up piece count fits the target or the cap is reached.
    // For 1 GiB, 256 KiB gives 4096 pieces and 512 KiB gives 2048, both above 2000, so 1 MiB with
    // 1024 pieces is chosen. Above 2000 pieces of 4 MiB the count exceeds the target, as the
    // length grows no further.
    std::int64_t length = kDefaultMinPieceLength;
    while (length < kDefaultMaxPieceLength && (total_bytes + length - 1) / length > kTargetMaxPieces) length *= 2;
    return length;
}

MadeTorrent make_torrent(const std::string& announce, const std::string& path, std::int64_t piece_length,
                         const HashProgress& progress, const std::vector<std::string>& web_seeds) {
    // Arguments are checked before the disk is touched, so a mistyped URL does not surface only
    // after a long hashing run.
    check_announce(announce);
    for (const std::string& url : web_seeds) check_web_seed(url);
    if (piece_length != 0) check_piece_length(piece_length);
    try {
        const platform::PathInfo top = platform::stat_path(path);
        if (!top.exists) throw BTFailure("no such file or folder: " + path);
        if (!top.is_regular && !top.is_directory) throw BTFailure("neither a file nor a folder: " + path);

        fs::path absolute = fs::absolute(fs::path(path)).lexically_normal();
        // A trailing separator leaves an empty last component: "/data/music/" has no filename, its
        // parent "/data/music" has. Making the path absolute first lets "." take the name of the
        // current folder.
        if (absolute.filename().empty()) absolute = absolute.parent_path();
        const std::string name = utf8_name(absolute.filename());
        if (!acceptable_name(name)) {
            throw BTFailure("cannot share " + path + ": its name must not be empty or begin with '.' or '~'");
        }

        MadeTorrent made;
        std::vector<SourceFile> files;
        if (top.is_directory) {
            std::vector<std::string> below;
            collect(absolute, below, files, made.skipped);
            if (files.empty()) throw BTFailure("the folder " + path + " holds no files to share");
        } else {
            // No components: a single file is described by "name" and "length" alone.
            files.push_back({path, {}, top.size});
        }
        for (const SourceFile& file : files) made.total_bytes += file.size;
        // A folder of only empty files ends here, as it would yield no pieces.
        if (made.total_bytes == 0) throw BTFailure("nothing to share: " + path + " holds no data");
        made.piece_length = piece_length != 0 ? piece_length : default_piece_length(made.total_bytes);

        PieceHasher hasher(made.piece_length, made.total_bytes, progress);
        for (const SourceFile& file : files) hasher.add_file(file);

        Dict info{{"name", name}, {"piece length", made.piece_length}, {"pieces", hasher.finish()}};
        if (top.is_directory) {
            List entries;
            for (const SourceFile& file : files) {
                entries.emplace_back(
                    Dict{{"length", file.size}, {"path", List(file.components.begin(), file.components.end())}});
            }
            info.emplace("files", std::move(entries));
        } else {
            info.emplace("length", made.total_bytes);
        }
        // Must come before the next statement, which moves `info` away.
        made.infohash = platform::sha1(bencode(info));
        Dict metainfo{{"announce", announce}, {"info", std::move(info)}};
        if (!web_seeds.empty()) metainfo.emplace("url-list", List(web_seeds.begin(), web_seeds.end()));
        made.metainfo = bencode(metainfo);
        return made;
    } catch (const std::system_error& e) {  // the file layer's and std::filesystem's failures
        throw BTFailure(e.what());
    }
}

}  // namespace qfdl
