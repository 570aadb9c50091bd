/*
 * Turns the program's arguments into options and a folder text into a usable directory.
 * ParseCommandLine makes one pass and stops at the first error, leaving the options read so far
 * beside the error text. It doesn't touch the file system: the folder stays as typed until
 * PrepareDownloadFolder expands, normalises and if need be creates it.
 */
#include "host/CommandLine.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qfdl {

namespace {

// Paths are UTF-8 texts; a plain std::string would be read in the system's
// code page on Windows.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string TextOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// 40 hex digits in either case, given back in lower case; nothing otherwise.
std::optional<std::string> InfohashFrom(std::string text) {
    if (text.size() != 40) return std::nullopt;
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return text;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    CommandLineOptions& options = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after "--" is taken verbatim, so engine options that start with a dash
            // never reach the checks below.
            options.engineOptions.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "--source-url") {
            if (i + 1 == args.size()) {
                parsed.error = "--source-url needs a URL";
                return parsed;
            }
            // The increment consumes the value, so it isn't parsed as an argument itself, even
            // when it starts with a dash.
            options.sourceUrl = args[++i];
        } else if (arg == "--infohash") {
            // A missing value and a malformed one both end as nullopt and share one error.
            options.infohash = i + 1 < args.size() ? InfohashFrom(args[++i]) : std::nullopt;
            if (!options.infohash) {
                parsed.error = "--infohash needs the metainfo's info-hash, 40 hex digits";
                return parsed;
            }
        } else if (arg == "--finish-when-done") {
            options.finishWhenDone = true;
        } else if (arg == "--no-launch") {
            options.noLaunch = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            parsed.error = "unknown option " + arg;
            return parsed;
        } else if (options.folder) {
            parsed.error = "only one download folder can be given";
            return parsed;
        } else {
            options.folder = arg;
        }
    }
    return parsed;
}

std::optional<std::string> PrepareDownloadFolder(const std::string& input, std::string& error) {
    namespace fs = std::filesystem;
    std::string expanded = input;
    const char* home = std::getenv("HOME");
    // Only the bare "~" and the "~/" prefix expand: with HOME=/home/u, "~/dl" becomes
    // "/home/u/dl", while "~name" stays literal. An empty HOME turns "~" into an empty text,
    // caught next.
    if ((input == "~" || input.rfind("~/", 0) == 0) && home != nullptr) expanded = home + input.substr(1);
    if (expanded.empty()) {
        error = "no folder given";
        return std::nullopt;
    }
    std::error_code failure;
    const fs::path folder = fs::absolute(PathOf(expanded), failure).lexically_normal();
    // exists() also returns false when the check itself fails, so `failure` is tested again before
    // creating anything. A path that is merely missing leaves it clear.
    if (!failure && !fs::exists(folder, failure) && !failure) fs::create_directories(folder, failure);
    // An existing plain file skips creation and ends here with `failure` clear, which is why it
    // needs its own message.
    if (!failure && !fs::is_directory(folder, failure) && !failure) {
        error = TextOf(folder) + " is not a folder";
        return std::nullopt;
    }
    if (failure) {
        error = TextOf(folder) + ": " + failure.message();
        return std::nullopt;
    }
    std::string path = TextOf(folder);
    // lexically_normal keeps a trailing separator that the folder rule adds again.
    if (path.size() > 1 && path.back() == static_cast<char>(fs::path::preferred_separator)) path.pop_back();
    return path;
}

}  // namespace qfdl
