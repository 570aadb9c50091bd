// qfdl-metainfo FILE: validates a .torrent file and prints what the engine
// reads from it as one JSON object. Bad input: the failure text on stderr
// and exit status 1.

#include "engine/common/failure.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/metainfo/bencode.h"
#include "engine/metainfo/metainfo_json.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The whole file, or nothing with `error` set.
std::optional<std::string> read_file(const char* path, std::string& error) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        error = std::strerror(EISDIR);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return contents.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qfdl-metainfo FILE\n";
        return 2;
    }
    std::string error;
    const auto contents = read_file(argv[1], error);
    if (!contents) {
        std::cerr << "cannot read " << argv[1] << ": " << error << "\n";
        return 1;
    }
    qfdl::set_filesystem_encoding("", [](qfdl::Severity, const std::string& text) { std::cerr << text << "\n"; });
    try {
        qfdl::ConvertedMetainfo metainfo(qfdl::bdecode(*contents));
        std::optional<std::string> report;
        metainfo.show_encoding_errors([&](qfdl::Severity, const std::string& text) { report = text; });
        std::cout << qfdl::metainfo_json(metainfo, report);
    } catch (const qfdl::BTFailure& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return std::cout.flush() ? 0 : 1;
}
