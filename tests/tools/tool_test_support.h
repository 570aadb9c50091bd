#pragma once
// Helpers shared by the tests that run the built command-line tools: shell
// quoting, running a command for its output and status, scratch files.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace tool_test {

namespace fs = std::filesystem;

inline const std::string kBinDir = QFDL_BIN_DIR;
inline const std::string kScripts = QFDL_TOOLS_TEST_DIR;
// /usr/bin/python3 is the Python that has libtorrent.
inline const std::string kPython = "PYTHONIOENCODING=utf-8 /usr/bin/python3 ";

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Result {
    int status = -1;
    std::string out;
};

// Runs `command` in the shell; its standard output and exit status.
inline Result run(const std::string& command) {
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

inline std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A fresh folder under the system's temporary folder, removed by the destructor.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "qfdl-tools-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when the folder could not be made.
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A test with a scratch folder of its own, `dir_`.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // A single installer file and a folder whose files share pieces, with a
    // nested folder, UTF-8 names and an empty file; what the tools are fed.
    fs::path write_sample_file() {
        const fs::path single = dir_ / "single" / "setup.exe";
        write_file(single, random_bytes(100000, 1));
        return single;
    }
    fs::path write_sample_folder() {
        const fs::path folder = dir_ / "folder" / "游戏 data";
        write_file(folder / "setup.exe", random_bytes(70001, 2));
        write_file(folder / "资源" / "é 🎮.pak", random_bytes(300000, 3));
        write_file(folder / "资源" / "empty.txt", "");
        return folder;
    }

    ScratchDir scratch_;
    const fs::path& dir_ = scratch_.path();
};

}  // namespace tool_test
