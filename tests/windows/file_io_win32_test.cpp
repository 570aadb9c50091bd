/*
 * Runs the platform's file functions against real files in a scratch folder: Unicode names, reads
 * and writes at given offsets, truncating, reopening, and the errno that a failure carries. The
 * test of parent folders works on strings alone and needs no files.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "errno_of.h"
#include "windows/windows_fixture.h"

namespace qfdl {
namespace {

using platform::Buffering;
using platform::File;
using platform::OpenMode;

class FileIoWin32Test : public testing::ScratchFolder {};

TEST_F(FileIoWin32Test, ChineseNamesAndOffsetsBeyondFourGiB) {
    const std::string folder = Path(L"下载\\子目录");
    platform::make_dirs(folder);
    EXPECT_TRUE(platform::stat_path(folder).is_directory);

    const std::string name = folder + "\\青锋录.bin";
    // 5 GiB plus 7 needs more than 32 bits. If the upper half were lost, the data would land at 1
    // GiB plus 7 and the size check below would fail.
    const std::int64_t offset = (5LL << 30) + 7;
    File file = File::open(name, OpenMode::read_write_create);
    file.write_at(offset, "tail");
    // Written after the tail and far before it, so each write must go by its own offset, not by
    // where the last one ended.
    file.write_at(3, "abc");
    char got[8] = {};
    EXPECT_EQ(file.read_at(offset, got, sizeof got), 4u);  // short only at the end
    EXPECT_EQ(std::string(got, 4), "tail");
    // Byte 2 was never written and reads as zero, followed by the three letters from offset 3.
    EXPECT_EQ(file.read_at(2, got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), std::string("\0abc", 4));
    file.close();

    const platform::PathInfo info = platform::stat_path(name);
    EXPECT_TRUE(info.exists && info.is_regular && !info.is_directory);
    EXPECT_EQ(info.size, offset + 4);
    EXPECT_GT(info.mtime, 1600000000);
    // The name reached the file system as Unicode, not as code-page bytes.
    EXPECT_TRUE(std::filesystem::exists(root_ / L"下载" / L"子目录" / L"青锋录.bin"));
}

TEST_F(FileIoWin32Test, TruncateAndReopenWithoutLosingData) {
    const std::string name = Path(L"data.bin");
    {
        File file = File::open(name, OpenMode::read_write_create);
        file.write_at(0, "0123456789");
        // Cutting to 4 drops "456789"; growing to 6 must add two zero bytes and not bring back
        // "45".
        file.truncate(4);
        file.truncate(6);
        file.close();
    }
    // Opening with read_write_create keeps an existing file's content: all six bytes are still
    // there.
    File again = File::open(name, OpenMode::read_write_create, Buffering::buffered);
    char got[16] = {};
    EXPECT_EQ(again.read_at(0, got, sizeof got), 6u);
    EXPECT_EQ(std::string(got, 6), std::string("0123\0\0", 6));
    again.write_at(6, "xy");
    // Closed before the size is asked for, as a buffered write may not have reached the file
    // earlier.
    again.close();
    EXPECT_EQ(platform::stat_path(name).size, 8);

    File reader = File::open(name, OpenMode::read_only);
    EXPECT_FALSE(reader.writable());
    EXPECT_EQ(reader.read_at(6, got, 2), 2u);
    EXPECT_EQ(std::string(got, 2), "xy");
}

TEST_F(FileIoWin32Test, FailuresCarryTheirErrno) {
    const std::string file = Path(L"file");
    File::open(file, OpenMode::read_write_create).close();
    EXPECT_EQ(test::errno_of([&] { File::open(Path(L"missing"), OpenMode::read_only); }), ENOENT);
    // Opening may create the file but not the folders above it.
    EXPECT_EQ(test::errno_of([&] { File::open(Path(L"no\\such\\folder"), OpenMode::read_write_create); }), ENOENT);
    EXPECT_EQ(test::errno_of([&] { File::open(Path(), OpenMode::read_write); }), EACCES);
    // A file in the way gives EEXIST, whether it is the folder's own name or one of its parents.
    EXPECT_EQ(test::errno_of([&] { platform::make_dirs(file); }), EEXIST);
    EXPECT_EQ(test::errno_of([&] { platform::make_dirs(file + "\\below"); }), EEXIST);
    // A missing path is an answer here, not an error.
    EXPECT_FALSE(platform::stat_path(Path(L"missing\\deeper")).exists);
}

TEST(PathWin32, ParentFolder) {
    // A drive's root keeps its backslash, because C: alone means the current folder on that drive.
    // A bare name has an empty parent.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\games\\setup.exe", "C:\\games"},
        {"C:\\setup.exe", "C:\\"},
        {"C:/games/setup.exe", "C:/games"},
        {"\\setup.exe", "\\"},
        {"setup.exe", ""},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(platform::parent_dir(path), parent) << path;
}

}  // namespace
}  // namespace qfdl
