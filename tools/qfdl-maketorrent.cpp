// qfdl-maketorrent [--piece-size BYTES|--piece-size-log2 N] [--output FILE] [--web-seed URL]... ANNOUNCE_URL PATH
// Writes the metainfo of a file or folder (default output: PATH's name plus
// ".torrent" in the current folder) and prints its infohash. Bad input: the
// failure on stderr and exit status 1; bad usage: exit status 2.

#include "engine/common/failure.h"
#include "engine/metainfo/MakeTorrent.h"
#include "platform/file_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: qfdl-maketorrent [--piece-size BYTES|--piece-size-log2 N] [--output FILE] [--web-seed URL]...\n"
    "                        ANNOUNCE_URL PATH\n"
    "  ANNOUNCE_URL           the tracker, such as http://tracker.example.com:6969/announce\n"
    "  PATH                   the installer, or a folder (its files are taken in sorted order)\n"
    "  --piece-size BYTES     a power of two from 16384 to 67108864 (default: from the total size)\n"
    "  --piece-size-log2 N    the same as 2 to the power N\n"
    "  --output FILE          where to write the metainfo (default: PATH's name + .torrent)\n"
    "  --web-seed URL         an HTTP server that publishes the same data (repeatable): the file itself,\n"
    "                         or a folder URL ending in / that holds PATH's name\n";

struct Arguments {
    // 0 means that no size was given; it goes to make_torrent as it is.
    std::int64_t piece_length = 0;
    // When --output is not given, parse fills this from the path, so it is set once parse has
    // succeeded.
    std::string output;
    std::string announce;
    std::string path;
    std::vector<std::string> web_seeds;
};

// Digits only: signs, spaces and empty text are refused. The limit of 18 digits keeps the largest
// value, 999999999999999999, within 64 bits, so stoll cannot throw.
std::optional<std::int64_t> whole_number(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text);
}

// The arguments, or nothing with `error` set.
std::optional<Arguments> parse(int argc, char** argv, std::string& error) {
    Arguments parsed;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--piece-size" || arg == "--piece-size-log2" || arg == "--output" || arg == "--web-seed") {
            if (i + 1 == argc) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with a dash.
            const std::string value = argv[++i];
            if (arg == "--output") {
                parsed.output = value;
                continue;
            }
            if (arg == "--web-seed") {
                parsed.web_seeds.push_back(value);
                continue;
            }
            const auto number = whole_number(value);
            // 2 to the power 62 is the largest that fits in a signed 64-bit number. The exponent
            // cannot be negative, because whole_number refuses a minus sign.
            if (!number || (arg == "--piece-size-log2" && *number > 62)) {
                error = arg + " needs a whole number, not " + value;
                return std::nullopt;
            }
            // With --piece-size-log2 14 this is 16384. Both options set the same field, so the
            // last one given wins.
            parsed.piece_length = arg == "--piece-size" ? *number : std::int64_t{1} << *number;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            error = "unknown option " + arg;
            return std::nullopt;
        } else {
            // A lone "-" or "--" also lands here as an ordinary argument.
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        error = "an announce URL and a path are needed";
        return std::nullopt;
    }
    parsed.announce = positional[0];
    parsed.path = positional[1];
    if (parsed.output.empty()) {
        // Made absolute first so that "." gets a real name. In /data/game both "." and
        // "/data/game/" become "/data/game/", whose filename is empty; its parent path is
        // "/data/game", and the output is "game.torrent".
        std::filesystem::path absolute = std::filesystem::absolute(parsed.path).lexically_normal();
        if (absolute.filename().empty()) absolute = absolute.parent_path();
        parsed.output = absolute.filename().string() + ".torrent";
    }
    return parsed;
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
}

// One stderr line, rewritten as each further percent is hashed.
class ProgressLine {
public:
    void show(std::int64_t done, std::int64_t total) {
        // Rounds down, so 2 of 3 gives 66. `total` must be above zero.
        const int percent = static_cast<int>(done * 100 / total);
        // make_torrent may report far more often than the percentage changes; those calls print
        // nothing.
        if (percent == shown_) return;
        shown_ = percent;
        // The carriage return goes back to the start of the line, and the shift by 20 turns bytes
        // into whole MiB.
        std::fprintf(stderr, "\rhashing: %3d%% (%lld of %lld MiB)", percent, static_cast<long long>(done >> 20),
                     static_cast<long long>(total >> 20));
        std::fflush(stderr);
    }
    void end() {
        // Ends the line only if one was shown, so that later messages start on a line of their
        // own.
        if (shown_ >= 0) std::fputc('\n', stderr);
    }

private:
    // -1 differs from every real percentage, so even 0% is shown the first time.
    int shown_ = -1;
};

}  // namespace

// An output inside the shared folder would be hashed into its own metainfo.
bool inside_folder(const std::string& output, const std::string& folder) {
    std::error_code ignored;
    // For a single file there is no folder to lie in, so the answer is no.
    if (!std::filesystem::is_directory(folder, ignored)) return false;
    // The output's folder may not exist yet; weakly_canonical accepts that and still resolves
    // links in the part that does.
    const auto parent = std::filesystem::weakly_canonical(std::filesystem::absolute(output).parent_path(), ignored);
    const auto shared = std::filesystem::weakly_canonical(folder, ignored);
    // An empty path would count as the start of any other, and every output would seem to lie
    // inside.
    if (shared.empty()) return false;
    // Compares whole path components: with /data/game shared, /data/game/sub is inside but
    // /data/game2 is not. Reaching the end of `shared` means the parent is that folder or lies
    // below it.
    const auto [mismatch, unused] = std::mismatch(shared.begin(), shared.end(), parent.begin(), parent.end());
    return mismatch == shared.end();
}

int main(int argc, char** argv) {
    std::string error;
    const auto args = parse(argc, argv, error);
    if (!args) {
        std::cerr << "qfdl-maketorrent: " << error << "\n" << kUsage;
        return 2;
    }
    // Has to come before the open below, which would already create the file in the folder.
    if (inside_folder(args->output, args->path)) {
        std::cerr << "qfdl-maketorrent: the output " << args->output << " must not lie inside the folder " << args->path
                  << "; choose another with --output\n";
        return 1;
    }
    // Asked before the open, which creates the file; afterwards the answer would always be yes.
    const bool output_existed = qfdl::platform::stat_path(args->output).exists;
    ProgressLine progress;
    try {
        // Opened before hashing, so an unwritable output fails at once rather
        // than after minutes of work; it is cut only once the metainfo is ready.
        qfdl::platform::File out =
            qfdl::platform::File::open(args->output, qfdl::platform::OpenMode::read_write_create);
        try {
            const qfdl::MadeTorrent made = qfdl::make_torrent(
                args->announce, args->path, args->piece_length,
                [&](std::int64_t done, std::int64_t total) { progress.show(done, total); }, args->web_seeds);
            progress.end();
            // Without this, a longer file from an earlier run would keep its old tail behind the
            // new metainfo.
            out.truncate(0);
            out.write_at(0, made.metainfo);
            out.close();
            for (const std::string& skipped : made.skipped) std::cerr << "skipped " << skipped << "\n";
            // The piece count rounds up, as the last piece may be short: 100000 bytes in pieces of
            // 16384 give (100000 + 16383) / 16384 = 7.
            std::cout << hex(made.infohash) << "  " << args->output << "  (" << made.total_bytes << " bytes, "
                      << (made.total_bytes + made.piece_length - 1) / made.piece_length << " pieces of "
                      << made.piece_length << " bytes)\n";
        } catch (...) {
            progress.end();
            std::error_code ignored;  // a half-made output is not worth a second failure text
            // Only a file that this run created is to be removed. One that was there before stays,
            // with its old content if the failure came before the truncate.
            if (!output_existed) std::filesystem::remove(args->output, ignored);
            // Passes the failure on to the handlers below, which print it and set the exit status.
            throw;
        }
    } catch (const qfdl::BTFailure& failure) {
        std::cerr << "qfdl-maketorrent: " << failure.what() << "\n";
        return 1;
    } catch (const std::system_error& failure) {
        std::cerr << "qfdl-maketorrent: " << failure.what() << "\n";
        return 1;
    }
    // Output that could not be written, for example to a full disk, must also show in the exit
    // status.
    return std::cout.flush() ? 0 : 1;
}
