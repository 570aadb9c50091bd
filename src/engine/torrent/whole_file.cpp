/*
 * Reads a file in 64 KiB chunks until a read returns nothing.
 */
#include "engine/torrent/whole_file.h"

#include "platform/file_io.h"

namespace qfdl {

std::string read_whole_file(const std::string& path) {
    platform::File file = platform::File::open(path, platform::OpenMode::read_only);
    std::string bytes;
    char chunk[1 << 16];
    for (;;) {
        // The bytes gathered so far give the next offset, so a short read simply continues from
        // there.
        const std::size_t got = file.read_at(static_cast<std::int64_t>(bytes.size()), chunk, sizeof chunk);
        if (got == 0) break;
        bytes.append(chunk, got);
    }
    file.close();
    return bytes;
}

}  // namespace qfdl
