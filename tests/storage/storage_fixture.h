/*
 * Gives storage tests a private folder, whole-file reading and writing, a ready configuration and
 * a way to turn an engine failure into text. Paths built from the folder are plain strings, which
 * the file helpers take directly. The folder object must outlive every use of those paths, since
 * its destructor deletes the tree.
 */
#pragma once
// Shared by the storage tests: a temporary folder removed afterwards, and
// whole-file helpers.

#include "engine/common/failure.h"
#include "engine/common/value.h"
#include "errno_of.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qfdl::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qfdl-storage-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real name only
        // after this call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder when it ended, while the original was still using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A configuration with the storage options at their defaults.
inline Config storage_config(std::int64_t slice_size = 16384, bool check_hashes = true) {
    Config config;
    config["download_slice_size"] = Value(static_cast<long long>(slice_size));
    config["check_hashes"] = Value(check_hashes ? 1 : 0);
    config["enable_bad_libc_workaround"] = Value(0);
    config["max_files_open"] = Value(50);
    return config;
}

// The text of the BTFailure that `operation` raises, or "(no failure)".
template <typename F>
std::string failure_text(F&& operation) {
    // Only BTFailure is turned into text; other exceptions pass through to the test.
    try {
        operation();
    } catch (const BTFailure& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace qfdl::test
