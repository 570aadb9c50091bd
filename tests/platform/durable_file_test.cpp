/*
 * Checks replace_file and sync_file on real files: the content they leave, the leftovers in the
 * folder and the errno of a failure. The fixture gives each test a folder named after it, emptied
 * before the test and removed after.
 */
#include "platform/durable_file.h"

#include "errno_of.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qfdl {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() / ("qfdl-durable-" + std::string(info->name()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        // With an error code, a failed cleanup doesn't throw.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }
    // Binary mode keeps line ends and zero bytes as they are on disk.
    static std::string content(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder;
};

TEST_F(DurableFileTest, ReplaceCreatesOrReplacesTheWholeFileAndLeavesNoTemporary) {
    const std::string target = path("resume");
    platform::replace_file(target, "first, longer content");
    EXPECT_EQ(content(target), "first, longer content");
    // The length 4 keeps the trailing zero byte, which a plain literal would lose. Being shorter
    // than the first content, it would also reveal an old tail left behind.
    platform::replace_file(target, std::string("new\0", 4));
    EXPECT_EQ(content(target), std::string("new\0", 4));
    platform::replace_file(target, "");
    EXPECT_EQ(content(target), "");
    // One entry in the folder, the target itself, so no temporary remains under any name.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(DurableFileTest, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
    // A folder in the way of the rename: the temporary is written, the rename fails.
    const std::string blocked = path("blocked");
    // The inner folder makes the target a non-empty directory, which a file can't be renamed over.
    fs::create_directories(fs::path(blocked) / "inside");
    EXPECT_NE(test::errno_of([&] { platform::replace_file(blocked, "data"); }), 0);
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_FALSE(fs::exists(blocked + ".new"));

    // The parent folder is missing, and replace_file reports that instead of creating it.
    EXPECT_EQ(test::errno_of([&] { platform::replace_file(path("missing/resume"), "data"); }), ENOENT);
}

TEST_F(DurableFileTest, SyncNeedsAnExistingFile) {
    const std::string data = path("data");
    platform::replace_file(data, "bytes");
    EXPECT_EQ(test::errno_of([&] { platform::sync_file(data); }), 0);
    // Syncing must not create the file it is given.
    EXPECT_EQ(test::errno_of([&] { platform::sync_file(path("absent")); }), ENOENT);
}

}  // namespace
}  // namespace qfdl
