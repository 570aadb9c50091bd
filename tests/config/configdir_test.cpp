/*
 * Exercises the platform layer under the settings folder: joining paths, creating a directory for
 * the owner alone, and looking up the home folder. The directory test works on the real file
 * system below the temporary folder and removes what it made.
 */
#include "platform/configdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace qfdl {
namespace {

TEST(ConfigDirPlatform, JoinPath) {
    EXPECT_EQ(platform::join_path("/a", "b"), "/a/b");
    EXPECT_EQ(platform::join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(platform::join_path("", "b"), "b");
}

TEST(ConfigDirPlatform, PrivateDirectoryIsOwnerOnlyAndNotMadeTwice) {
    const auto base = std::filesystem::temp_directory_path() / ("qfdl-configdir-" + std::to_string(getpid()));
    // A directory left by an earlier process with the same id would make the first creation return
    // false.
    std::filesystem::remove_all(base);
    const mode_t old_mask = umask(0);  // the owner-only mode must not rely on the umask
    EXPECT_TRUE(platform::make_private_directory(base.string()));
    // The mask belongs to the whole process, so it is restored before anything else creates files.
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat(base.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::is_directory(base.string()));
    EXPECT_TRUE(platform::is_readable_and_writable(base.string()));
    EXPECT_FALSE(platform::make_private_directory(base.string()));
    // Fails because the parent a does not exist; missing parents are not created.
    EXPECT_FALSE(platform::make_private_directory((base / "a" / "b").string()));
    std::filesystem::remove_all(base);
}

TEST(ConfigDirPlatform, HomeFolderComesFromTheUserDatabase) {
    const auto home = platform::user_home_folder();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
    EXPECT_FALSE(platform::registered_app_data_folder().has_value());
}

}  // namespace
}  // namespace qfdl
