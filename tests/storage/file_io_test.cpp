/*
 * Exercises the file layer against a real temporary folder: positioned reads and writes,
 * truncation, path queries, folder creation and path splitting. The FileIoTest cases run once per
 * buffering mode, so both modes must give the same visible results. Contents are set up or checked
 * with whole-file helpers that bypass File, after close() when File wrote them. Failures are
 * compared by the errno they carry, captured by running the calling code inside errno_of.
 */
#include "platform/file_io.h"

#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace qfdl::platform {
namespace {

using test::errno_of;
using test::read_file;
using test::TempDir;
using test::write_file;

class FileIoTest : public ::testing::TestWithParam<Buffering> {
protected:
    TempDir dir;
};

TEST_P(FileIoTest, PositionedWritesGrowReadsStopAtEndAndTruncateCuts) {
    const std::string path = dir / "data";
    auto file = File::open(path, OpenMode::read_write_create, GetParam());
    file.write_at(4, "world");
    // Written after the tail, so the two writes meet at offset 4 and give the nine bytes
    // "hey!world". A read from offset 2 then finds 7 bytes, less than the 16 asked for. In
    // buffered mode the read must also see data written through the same handle.
    file.write_at(0, "hey!");
    char buffer[16] = {};
    EXPECT_EQ(file.read_at(2, buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "y!world");
    file.truncate(6);
    EXPECT_EQ(file.read_at(0, buffer, sizeof buffer), 6u);
    // Growing from 6 to 8 must supply zero bytes, not bring back the "rl" that was cut off.
    file.truncate(8);
    EXPECT_EQ(file.read_at(0, buffer, sizeof buffer), 8u);
    // The explicit length keeps the two trailing NULs; a plain literal would end at the first one.
    EXPECT_EQ(std::string(buffer, 8), std::string("hey!wo\0\0", 8));
    file.close();
    EXPECT_EQ(read_file(path), std::string("hey!wo\0\0", 8));
}

TEST_P(FileIoTest, AWriteOfManyPagesAtAnOddOffsetLandsWhole) {
    // Large writes go out in several calls; every byte must land in its place.
    const std::string path = dir / "data";
    std::string data(300 * 1024 + 5, '\0');
    // The values repeat every 251 bytes. As 251 is prime, the pattern doesn't line up with
    // power-of-two pages, and a chunk landing at the wrong page offset would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    auto file = File::open(path, OpenMode::read_write_create, GetParam());
    file.write_at(3, data);
    file.close();
    EXPECT_EQ(read_file(path), std::string(3, '\0') + data);
}

TEST_P(FileIoTest, OpeningAnExistingFileNeverTruncatesIt) {
    const std::string path = dir / "keep";
    write_file(path, "content");
    File::open(path, OpenMode::read_write_create, GetParam()).close();
    File::open(path, OpenMode::read_write, GetParam()).close();
    EXPECT_EQ(read_file(path), "content");
}

TEST_P(FileIoTest, ReadOnlyHandleRefusesWrites) {
    const std::string path = dir / "ro";
    write_file(path, "abc");
    auto file = File::open(path, OpenMode::read_only, GetParam());
    EXPECT_FALSE(file.writable());
    // Write and close share one callable because a buffered handle may report the refusal only
    // when it flushes.
    EXPECT_EQ(errno_of([&] {
                  file.write_at(0, "x");
                  file.close();
              }),
              EBADF);
}

// The parameterised tests above get their buffering mode from here, one run for each value.
INSTANTIATE_TEST_SUITE_P(BothBufferings, FileIoTest, ::testing::Values(Buffering::unbuffered, Buffering::buffered));

TEST(FileIoErrors, FailuresKeepTheirErrno) {
    TempDir dir;
    EXPECT_EQ(errno_of([&] { File::open(dir / "missing", OpenMode::read_only); }), ENOENT);
    EXPECT_EQ(errno_of([&] { File::open(dir / "missing", OpenMode::read_write); }), ENOENT);
    EXPECT_EQ(errno_of([&] { File::open(dir.path(), OpenMode::read_write); }), EISDIR);
    // A folder can be opened for reading, unlike the read_write attempt above, so here the error
    // has to come from the read.
    auto folder = File::open(dir.path(), OpenMode::read_only);
    char byte;
    EXPECT_EQ(errno_of([&] { folder.read_at(0, &byte, 1); }), EISDIR);
}

// Linux's /dev/full fails writes with ENOSPC. The unbuffered handle must report it from write_at
// itself, while four buffered bytes may fail only at close, so that case wraps both calls.
TEST(FileIoErrors, FullDeviceReportsNoSpaceAtWriteOrAtBufferedClose) {
    auto direct = File::open("/dev/full", OpenMode::read_write);
    EXPECT_EQ(errno_of([&] { direct.write_at(0, "data"); }), ENOSPC);
    auto buffered = File::open("/dev/full", OpenMode::read_write, Buffering::buffered);
    EXPECT_EQ(errno_of([&] {
                  buffered.write_at(0, "data");
                  buffered.close();
              }),
              ENOSPC);
}

TEST(FileIoErrors, FailureTextNamesThePath) {
    TempDir dir;
    try {
        File::open(dir / "nothing-here", OpenMode::read_only);
        // Without this, an open that didn't throw would let the test pass.
        FAIL() << "opened a missing file";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "nothing-here"), std::string::npos);
    }
}

TEST(PathInfoTest, DescribesFilesFoldersAndAbsence) {
    TempDir dir;
    write_file(dir / "f", "12345");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);

    const PathInfo file = stat_path(dir / "f");
    EXPECT_TRUE(file.exists && file.is_regular && !file.is_directory);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.mtime, static_cast<std::int64_t>(st.st_mtime));
    const PathInfo folder = stat_path(dir.path());
    EXPECT_TRUE(folder.exists && folder.is_directory && !folder.is_regular);
    EXPECT_FALSE(stat_path(dir / "none").exists);
    // The system reports ENOTDIR rather than ENOENT for a path below a regular file; stat_path
    // must treat both as absence.
    EXPECT_FALSE(stat_path(dir / "f/below-a-file").exists);
}

TEST(MakeDirsTest, CreatesMissingParentsAndAcceptsExistingFolders) {
    TempDir dir;
    make_dirs(dir / "a/b/c");
    EXPECT_TRUE(stat_path(dir / "a/b/c").is_directory);
    make_dirs(dir / "a/b");
    // An empty path is accepted as nothing to do. It is also what parent_dir returns for a bare
    // name such as "name".
    make_dirs("");
    write_file(dir / "file", "x");
    EXPECT_EQ(errno_of([&] { make_dirs(dir / "file"); }), EEXIST);
    // A file in the place of a parent gives the same EEXIST as a file at the final path.
    EXPECT_EQ(errno_of([&] { make_dirs(dir / "file/sub"); }), EEXIST);
}

TEST(ParentDirTest, SplitsOffTheLastComponent) {
    const std::pair<std::string, std::string> cases[] = {{"/a/b/c", "/a/b"}, {"a/b", "a"}, {"name", ""}, {"/top", "/"}};
    for (const auto& [path, parent] : cases) EXPECT_EQ(parent_dir(path), parent) << path;
}

}  // namespace
}  // namespace qfdl::platform
