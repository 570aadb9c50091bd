// A fast-resume file read against a small two-file torrent whose data is
// partly right, partly junk and partly in the wrong place: the header check,
// then the place table through the initial check, as a starting torrent
// does. Only BTFailure may escape, and what the check claims must hold: every
// piece it says we have is on disk with its digest.
#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/storage/FilePool.h"
#include "engine/storage/Storage.h"
#include "engine/storage/StorageWrapper.h"
#include "fuzz_support.h"
#include "platform/sha1.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qfdl;

namespace {

constexpr std::int64_t kPieceSize = 64;
constexpr std::int64_t kSliceSize = 16;
// Written into the files' times so that seed headers can match them.
constexpr std::int64_t kModificationTime = 1700000000;

std::string content_of(std::size_t length, int seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) % 251);
    return bytes;
}

struct SmallTorrent {
    SmallTorrent() {
        // Memory-backed where possible: the files are laid out afresh for every input.
        char in_memory[] = "/dev/shm/qfdl-fuzz-resume-XXXXXX";
        char on_disk_folder[] = "/tmp/qfdl-fuzz-resume-XXXXXX";
        const char* made = ::mkdtemp(in_memory);
        if (!made) made = ::mkdtemp(on_disk_folder);
        fuzz::require(made != nullptr, "a temporary folder");
        folder = made;
        files = {{folder + "/a", 100}, {folder + "/b", 156}};
        content = content_of(256, 1);
        for (std::int64_t i = 0; i < 4; ++i)
            hashes.push_back(platform::sha1(content.substr(static_cast<std::size_t>(i * kPieceSize), kPieceSize)));
        // Piece 0 in place, junk in place 1, pieces 3 and 2 swapped.
        on_disk = content.substr(0, 64) + content_of(64, 9) + content.substr(192, 64) + content.substr(128, 64);
        config["download_slice_size"] = Value(static_cast<long long>(kSliceSize));
        config["check_hashes"] = Value(1);
        config["enable_bad_libc_workaround"] = Value(0);
        config["max_files_open"] = Value(50);
    }

    ~SmallTorrent() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void lay_out_files() const {
        std::size_t at = 0;
        for (const auto& [path, length] : files) {
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                << on_disk.substr(at, static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
            const timespec times[2] = {{kModificationTime, 0}, {kModificationTime, 0}};
            fuzz::require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "the files' times set");
        }
    }

    std::string folder;
    FileList files;
    std::string content;
    std::string on_disk;
    std::vector<std::string> hashes;
    Config config;
};

void check(const SmallTorrent& torrent, std::string_view resume) {
    FilePool pool(50);
    Storage storage(StorageSettings::from(torrent.config), pool, torrent.files);
    std::istringstream in{std::string(resume)};
    if (storage.check_fastresume(&in) == 0) return;  // a full hash check follows, which reads no resume bytes
    Flag flag;
    StorageWrapper wrapper(storage, StorageSettings::from(torrent.config), torrent.hashes, kPieceSize,
                           StorageWrapper::Callbacks{.finished = [] {},
                                                     .statusfunc = [](const std::optional<std::string>&, double) {},
                                                     .data_flunked = [](std::int64_t, std::int64_t) {},
                                                     .errorfunc = [](Severity, const std::string&) {}},
                           flag, std::string(20, 'I'), &in);
    for (std::int64_t i = 0; i < wrapper.get_numpieces(); ++i) {
        if (!wrapper.do_I_have(i)) continue;
        const auto piece = wrapper.get_piece(i, 0, kPieceSize);
        fuzz::require(piece && platform::sha1(*piece) == torrent.hashes[static_cast<std::size_t>(i)],
                      "a piece the check claims is on disk with its digest");
    }
    storage.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SmallTorrent torrent;
    torrent.lay_out_files();
    try {
        check(torrent, fuzz::bytes_of(data, size));
    } catch (const BTFailure&) {
    }
    return 0;
}
