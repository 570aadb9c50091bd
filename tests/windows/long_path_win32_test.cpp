// Files in folders whose full path is longer than the classic 260 characters.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/remove_file.h"
#include "platform/win32_text.h"
#include "windows/windows_fixture.h"

namespace qfdl {
namespace {

using platform::system_path;

TEST(SystemPath, LongPathsTakeTheExtendedForm) {
    const std::string deep(300, 'x');
    const std::wstring wideDeep(300, L'x');
    const struct {
        std::string path;
        std::wstring expected;
    } cases[] = {
        {"C:\\下载\\a.bin", L"C:\\下载\\a.bin"},  // short: as given
        {"C:\\" + deep + "\\a.bin", L"\\\\?\\C:\\" + wideDeep + L"\\a.bin"},
        // The extended form is taken literally: separators and dots resolved first.
        {"C:/" + deep + "/skip/../a.bin", L"\\\\?\\C:\\" + wideDeep + L"\\a.bin"},
        {"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + wideDeep},
        {"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + wideDeep},
    };
    for (const auto& c : cases) EXPECT_EQ(system_path(c.path), c.expected) << c.path.substr(0, 20);
}

class LongPathTest : public testing::ScratchFolder {};

TEST_F(LongPathTest, FolderDeeperThan300CharactersHoldsFilesLikeAnyOther) {
    std::wstring relative;
    std::vector<std::string> levels;  // each folder on the way down
    for (int i = 0; i < 6; ++i) {
        relative += L"长路径 " + std::to_wstring(i) + L" 《青锋录》快速下载工具的游戏下载目录 qqqqqqqqqqqqqqqqqqqq\\";
        levels.push_back(Path(relative));
    }
    const std::string folder = levels.back();
    ASSERT_GT(platform::widen(folder).size(), 300u);

    platform::make_dirs(folder);
    EXPECT_TRUE(platform::stat_path(folder).is_directory);
    const std::string name = folder + "青锋录.bin";
    platform::File file = platform::File::open(name, platform::OpenMode::read_write_create);
    file.write_at(1 << 20, "data");
    file.close();
    file = platform::File::open(name, platform::OpenMode::read_only, platform::Buffering::buffered);
    char got[4] = {};
    EXPECT_EQ(file.read_at(1 << 20, got, sizeof got), 4u);
    EXPECT_EQ(std::string(got, 4), "data");
    file.close();
    EXPECT_EQ(platform::stat_path(name).size, (1 << 20) + 4);

    platform::remove_file(name);
    EXPECT_FALSE(platform::stat_path(name).exists);
    // The C library's folder walk (std::filesystem::remove_all) stops at 260
    // characters, so the deep folders go here, deepest first.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        EXPECT_TRUE(RemoveDirectoryW(system_path(*level).c_str())) << GetLastError();
}

}  // namespace
}  // namespace qfdl
