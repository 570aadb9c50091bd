/*
 * Exercises the mapping of one torrent's byte stream onto real files, the shared pool of open
 * handles beneath it, and the fast-resume data that lets a restart skip rechecking. Tests run
 * against real files in a temporary folder: they prepare files, build a Storage over the fixture's
 * FilePool, drive it by stream position and compare what is on disk. Positions count across all
 * files in list order, so one call may touch several files. Fixtures derived from the first one
 * reuse its folder, configuration and pool. Tests that must change process-wide state do so in a
 * child process or restore it before asserting.
 */
#include "engine/storage/Storage.h"

#include "engine/common/failure.h"
#include "engine/storage/fastresume.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace qfdl {
namespace {

using test::errno_of;
using test::failure_text;
using test::read_file;
using test::storage_config;
using test::TempDir;
using test::write_file;

// Sets access and modification time alike to a whole second, so a recorded time can be compared
// exactly. ASSERT_EQ needs a function returning void, and its failure leaves only this helper, not
// the calling test.
void set_mtime(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Members are destroyed in reverse order, so the pool goes before the folder that holds its files.
// A Storage local to a test body dies earlier still, while the pool it refers to is alive.
class StorageTest : public ::testing::Test {
protected:
    std::vector<std::string> paths(const FileList& files) {
        std::vector<std::string> result;
        for (const auto& [path, length] : files) result.push_back(path);
        return result;
    }
    // Registers the files with the pool as a running torrent would.
    Storage make(const FileList& files) {
        // The null owner means no torrent is there to be told of a failed close. Settings are read
        // from config on each call, so a test can change config first and then call make.
        pool.add_files(paths(files), nullptr);
        return Storage(StorageSettings::from(config), pool, files);
    }

    TempDir dir;
    Config config = storage_config();
    // The bound of 50 is far above the number of files used here, so no handle is closed to make
    // room unless a test lowers it.
    FilePool pool{50};
};

// Sparse placement needs every data file to hold holes; empty files hold no
// data and are not asked.
TEST_F(StorageTest, FilesAreSparseOnlyWhenEveryDataFileCanHoldHoles) {
    const FileList files{{dir / "a", 5}, {dir / "empty", 0}, {dir / "c", 7}};
    pool.add_files(paths(files), nullptr);
    // The first round refuses no path and must come out sparse. The other two refuse the first and
    // the last data file in turn, so an answer taken from just one of them would be caught.
    for (const std::string& refusing : {std::string(), dir / "a", dir / "c"}) {
        std::vector<std::string> asked;
        const Storage storage(StorageSettings::from(config), pool, files, [&](const std::string& path) {
            asked.push_back(path);
            return path != refusing;
        });
        EXPECT_EQ(storage.sparse(), refusing.empty()) << refusing;
        EXPECT_EQ(std::count(asked.begin(), asked.end(), dir / "empty"), 0);
    }
    // This machine's temporary folder holds holes, and a write far into a
    // file leaves the bytes before it on disk.
    EXPECT_TRUE(platform::prepare_sparse(dir / "a"));
    Storage storage(StorageSettings::from(config), pool, files);
    EXPECT_TRUE(storage.sparse());
    // Nothing has been written yet, so "a" is shorter than its 5 listed bytes. Writing one byte at
    // position 3 then makes it 4 bytes long: 0 to 4 is on disk, 0 to 5 is not.
    EXPECT_FALSE(storage.is_on_disk(0, 5));
    storage.write(3, "x");
    EXPECT_TRUE(storage.is_on_disk(0, 4));
    EXPECT_FALSE(storage.is_on_disk(0, 5));
    // Preallocation is judged by the sizes found when the Storage was built, so the later write
    // does not count.
    EXPECT_FALSE(storage.was_preallocated(0, 1));
}

// A span put on disk without writing grows each file it reaches to the span's
// end within it, as zeros, and never cuts a file that already reaches further.
TEST_F(StorageTest, ExtendingPutsASpanOnDiskAcrossFilesWithoutWriting) {
    const FileList files{{dir / "a", 5}, {dir / "c", 7}};
    Storage storage = make(files);
    storage.write(0, "01");
    // The span runs from 3 to 8. File "a" covers 0 to 5 and grows from 2 to 5 bytes, and "c"
    // receives the remaining 3 bytes from its start.
    storage.extend(3, 5);
    EXPECT_EQ(read_file(dir / "a"), std::string("01") + std::string(3, '\0'));
    EXPECT_EQ(read_file(dir / "c"), std::string(3, '\0'));
    EXPECT_TRUE(storage.is_on_disk(0, 8));
    EXPECT_FALSE(storage.is_on_disk(0, 9));
    // This span ends at byte 2 of "a", which is already 5 bytes long, so the size must stay 5.
    storage.extend(0, 2);
    EXPECT_EQ(platform::stat_path(dir / "a").size, 5);
}

TEST_F(StorageTest, EmptyFilesTakeNoRangeAndReadsJoinTheFilesTheySpan) {
    write_file(dir / "a", "01234");
    const FileList files{{dir / "a", 5}, {dir / "sub/deeper/b", 0}, {dir / "c", 7}};
    Storage storage = make(files);
    write_file(dir / "c", "abcdefg");

    // Range ends are exclusive: "a" takes 0 to 5 and "c" takes 5 to 12. The empty file between
    // them gets no entry, yet it is still created along with its parent folders.
    ASSERT_EQ(storage.ranges().size(), 2u);
    EXPECT_EQ(storage.ranges()[0].begin, 0);
    EXPECT_EQ(storage.ranges()[0].end, 5);
    EXPECT_EQ(storage.ranges()[1].begin, 5);
    EXPECT_EQ(storage.ranges()[1].end, 12);
    EXPECT_EQ(storage.ranges()[1].path, dir / "c");
    EXPECT_EQ(storage.get_total_length(), 12);
    EXPECT_TRUE(platform::stat_path(dir / "sub/deeper/b").is_regular);
    EXPECT_TRUE(platform::stat_path(dir / "c").is_regular);

    // Bytes 3 and 4 come from "a" and the next two from the start of "c". The empty file sits at
    // the same boundary but must not cost a handle.
    EXPECT_EQ(storage.read(3, 4), "34ab");
    EXPECT_FALSE(pool.is_open(dir / "sub/deeper/b"));
    EXPECT_EQ(storage.read(0, 0), "");
}

TEST_F(StorageTest, WritesSplitAcrossFilesAndTruncatedFilesGiveAShortRead) {
    Storage storage = make({{dir / "a", 5}, {dir / "c", 7}});
    // Positions 3 and 4 are the last two bytes of "a", so "XY" lands there and "ZW" starts "c".
    storage.write(3, "XYZW");
    EXPECT_EQ(storage.read(3, 4), "XYZW");
    // The explicit length 5 is needed because the literal begins with zero bytes and would
    // otherwise become an empty string.
    EXPECT_EQ(read_file(dir / "a"), std::string("\0\0\0XY", 5));
    EXPECT_EQ(read_file(dir / "c"), "ZW");

    // Only 2 bytes of "c" exist, so a read up to position 8 lacks one byte. The next read starts
    // beyond the data in "c" and also runs past the torrent's end at 12; both must fail rather
    // than return fewer bytes.
    EXPECT_EQ(failure_text([&] { storage.read(3, 5); }), "Short read - something truncated files?");
    EXPECT_EQ(failure_text([&] { storage.read(10, 5); }), "Short read - something truncated files?");
}

TEST_F(StorageTest, LongFilesAreCutShortFilesKeptAndPreallocationFollowsTheOldSizes) {
    write_file(dir / "long", std::string(15, 'L'));
    write_file(dir / "short", std::string(4, 'S'));
    Storage storage = make({{dir / "long", 10}, {dir / "short", 10}, {dir / "new", 10}});
    EXPECT_EQ(read_file(dir / "long"), std::string(10, 'L'));
    EXPECT_EQ(read_file(dir / "short"), std::string(4, 'S'));

    // The files cover 0 to 10, 10 to 20 and 20 to 30, and held 15, 4 and 0 bytes beforehand. That
    // makes 0 to 14 preallocated: 8+6 ends exactly at 14 and passes, while 8+7 needs byte 14 and
    // fails. A span of no bytes passes.
    const struct {
        std::int64_t pos, length;
        bool preallocated;
    } cases[] = {{0, 10, true}, {8, 6, true},   {8, 7, false},  {10, 4, true},
                 {13, 1, true}, {14, 1, false}, {20, 1, false}, {0, 0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(storage.was_preallocated(c.pos, c.length), c.preallocated) << c.pos << "+" << c.length;
}

TEST_F(StorageTest, APathThatIsAFolderIsRefused) {
    std::filesystem::create_directory(dir / "folder");
    // Both ways of building a Storage must refuse the folder with the same text, including the
    // check-only one that changes nothing on disk.
    EXPECT_EQ(failure_text([&] {
                  Storage(StorageSettings::from(config), pool, {{dir / "folder", 3}});
              }),
              "File " + (dir / "folder") + " already exists, but is not a regular file");
    EXPECT_EQ(failure_text([&] {
                  Storage(CheckOnly{}, {{dir / "folder", 3}});
              }),
              "File " + (dir / "folder") + " already exists, but is not a regular file");
}

TEST_F(StorageTest, AFolderSwappedInBehindTheEngineFailsWithItsErrno) {
    Storage storage = make({{dir / "a", 4}});
    storage.write(0, "abcd");
    // Closing forces the next access to open the path again. A handle kept open would still reach
    // the removed file and never meet the folder.
    storage.close();
    std::filesystem::remove(dir / "a");
    std::filesystem::create_directory(dir / "a");
    EXPECT_EQ(errno_of([&] { storage.read(0, 4); }), EISDIR);
    EXPECT_EQ(errno_of([&] { storage.write(0, "x"); }), EISDIR);
}

TEST_F(StorageTest, CountersLoseTheBytesOfEachFileInsideTheSpan) {
    Storage storage = make({{dir / "a", 5}, {dir / "e", 0}, {dir / "c", 7}});
    // The span 3 to 7 takes 2 bytes from each data file, leaving 5 - 2 = 3 for "a" and 7 - 2 = 5
    // for "c".
    storage.downloaded(3, 4);
    storage.allocated(0, 100);  // bytes past the end are ignored
    storage.allocated(40, 5);   // a span past the end touches nothing
    EXPECT_EQ(storage.undownloaded().at(dir / "a"), 3);
    EXPECT_EQ(storage.undownloaded().at(dir / "c"), 5);
    EXPECT_EQ(storage.undownloaded().at(dir / "e"), 0);
    EXPECT_EQ(storage.unallocated().at(dir / "a"), 0);
    EXPECT_EQ(storage.unallocated().at(dir / "c"), 0);
}

TEST_F(StorageTest, CheckOnlyModeTouchesNothingOnDisk) {
    write_file(dir / "long", std::string(15, 'L'));
    // The existing file keeps its 15 bytes although 10 are listed, and the missing folder is not
    // made. The total of 14 therefore comes from the listed lengths, not from the disk.
    Storage storage(CheckOnly{}, {{dir / "long", 10}, {dir / "sub/missing", 4}});
    EXPECT_EQ(read_file(dir / "long").size(), 15u);
    EXPECT_FALSE(platform::stat_path(dir / "sub").exists);
    EXPECT_EQ(storage.get_total_length(), 14);
}

TEST_F(StorageTest, AFileSystemThatIsFullReportsNoSpaceWithItsErrno) {
    // A private mount namespace keeps the small file system invisible to the
    // rest of the machine and removes it when the child ends.
    const std::string mountpoint = dir / "small";
    std::filesystem::create_directory(mountpoint);
    // The child leaves through _exit on each path, so it never returns into the test framework or
    // runs the fixture's destructors on the folder it shares with the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making the mounts private comes before mounting, as otherwise the new mount could
        // propagate out of the namespace. Exit code 77 tells the parent that the setup was
        // refused, which becomes a skip instead of a failure.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountpoint.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        // Stays 0 if building the Storage throws, so the child then exits with 1 and a failure
        // outside the write is not taken for success.
        int error = 0;
        try {
            FilePool child_pool(50);
            Storage storage(StorageSettings::from(storage_config()), child_pool, {{mountpoint + "/big", 1 << 20}});
            // One mebibyte cannot fit into the 64 KiB file system, so the write must run out of
            // space.
            error = errno_of([&] { storage.write(0, std::string(1 << 20, 'x')); });
        } catch (...) {
        }
        ::_exit(error == ENOSPC ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this check has to come before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to mount a small file system";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StorageTest, AFileSizeLimitEndsTheWriteWithItsErrno) {
    Storage storage = make({{dir / "big", 1 << 20}});
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignoring it lets the
    // write fail with EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The 8192-byte
    // write has room for its first 4096 bytes and fails on the rest.
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The result is kept and compared only after the limit and the handler are restored, so that
    // reporting a failure does not run under the lowered limit.
    const int error = errno_of([&] { storage.write(0, std::string(8192, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, EFBIG);
}

// In the child, the written bytes must be missing from the file at first, readable through the
// Storage, and present in the file after close. The file is inspected before storage.read, since a
// read through the same handle could flush the buffer.
TEST_F(StorageTest, TheBadLibcWorkaroundSwitchesTheProcessToBufferedFiles) {
    // The switch lasts for the whole process, so it is made in a child.
    EXPECT_EXIT(
        {
            config["enable_bad_libc_workaround"] = Value(1);
            Storage storage = make({{dir / "a", 4}});
            storage.write(0, "abcd");
            const bool held_back = read_file(dir / "a").empty();
            const bool readable = storage.read(0, 4) == "abcd";
            storage.close();
            ::_exit(held_back && readable && read_file(dir / "a") == "abcd" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent still has the original config and mode, so its write shows up in the file without
    // a close.
    Storage unbuffered = make({{dir / "b", 4}});
    unbuffered.write(0, "abcd");
    EXPECT_EQ(read_file(dir / "b"), "abcd");
}

// Adds a way to span three 4-byte files, so that reading at positions 0, 4 and 8 picks the first,
// second and third file.
class FilePoolTest : public StorageTest {
protected:
    Storage three_files(std::int64_t max_files_open) {
        pool.set_max_files_open(max_files_open);
        return make({{dir / "1", 4}, {dir / "2", 4}, {dir / "3", 4}});
    }
};

TEST_F(FilePoolTest, TheBoundClosesTheLeastRecentlyUsedHandle) {
    Storage storage = three_files(2);
    storage.write(0, std::string(12, 'x'));
    // With room for two handles, each read opens its file and pushes out the one used longest ago.
    // After 0, 4, 8 the files "2" and "3" are open; returning to 0 closes "2" and leaves "3" and
    // "1".
    for (const std::int64_t pos : {0, 4, 8, 0}) storage.read(pos, 4);
    EXPECT_EQ(pool.open_count(), 2u);
    EXPECT_TRUE(pool.is_open(dir / "3"));
    EXPECT_TRUE(pool.is_open(dir / "1"));
}

// The limit is inclusive: two files under a bound of 2 both stay open.
TEST_F(FilePoolTest, NoHandleIsClosedWhileTheFilesDoNotOutnumberTheBound) {
    pool.set_max_files_open(2);
    Storage storage = make({{dir / "1", 4}, {dir / "2", 4}});
    storage.write(0, std::string(8, 'x'));
    storage.read(0, 8);
    EXPECT_EQ(pool.open_count(), 2u);
}

TEST_F(FilePoolTest, SettingNoBoundClosesEverythingAndLiftsTheBound) {
    Storage storage = three_files(2);
    storage.write(0, std::string(12, 'x'));
    // Zero means no bound rather than room for no handles. Open handles are closed at once, and
    // the read that follows may hold all three files open.
    pool.set_max_files_open(0);
    EXPECT_EQ(pool.open_count(), 0u);
    storage.read(0, 12);
    EXPECT_EQ(pool.open_count(), 3u);
}

TEST_F(FilePoolTest, AReadHandleIsReopenedForWritingAndStaysWritable) {
    write_file(dir / "1", "abcd");
    Storage storage = make({{dir / "1", 4}});
    EXPECT_EQ(storage.read(0, 4), "abcd");
    EXPECT_FALSE(pool.is_open_for_write(dir / "1"));
    // Reopening for writing must keep the existing content, as the other three bytes are still
    // expected afterwards. The later read reuses the writable handle instead of going back to a
    // read-only one.
    storage.write(1, "B");
    EXPECT_TRUE(pool.is_open_for_write(dir / "1"));
    EXPECT_EQ(storage.read(0, 4), "aBcd");
    EXPECT_TRUE(pool.is_open_for_write(dir / "1"));
}

TEST_F(FilePoolTest, AFileOfAnotherTorrentRegistersNothing) {
    // Both calls pass a null owner and still clash, so the check goes by path and does not compare
    // owners.
    pool.add_files({dir / "x"}, nullptr);
    EXPECT_EQ(failure_text([&] {
                  // The free path "y" comes before the taken "x", so a call that registered paths
                  // one by one until the clash would leave "y" behind.
                  pool.add_files({dir / "y", dir / "x"}, nullptr);
              }),
              "File " + (dir / "x") + " belongs to another running torrent");
    pool.add_files({dir / "y"}, nullptr);  // was not registered by the failed call
    pool.remove_files({dir / "x"});
    pool.add_files({dir / "x"}, nullptr);
}

// Both storages share one pool, so closing one has to pick out its own paths and leave the other's
// handle open.
TEST_F(FilePoolTest, CloseReleasesOnlyThisTorrentsHandles) {
    Storage mine = make({{dir / "mine", 4}});
    Storage theirs = make({{dir / "theirs", 4}});
    mine.write(0, "mine");
    theirs.write(0, "hers");
    mine.close();
    EXPECT_FALSE(pool.is_open(dir / "mine"));
    EXPECT_TRUE(pool.is_open(dir / "theirs"));
    EXPECT_EQ(mine.read(0, 4), "mine");  // reopened read-only on demand
    EXPECT_FALSE(pool.is_open_for_write(dir / "mine"));
}

// Keeps each reported failure as an exception_ptr, which holds the exception alive until the test
// rethrows it to read its errno.
class RecordingOwner : public FileOwner {
public:
    void got_exception(std::exception_ptr failure) override { failures.push_back(failure); }
    std::vector<std::exception_ptr> failures;
};

// A buffered write to the full device only fails when its handle is closed.
void leave_failing_write(FilePool& pool) {
    // The few bytes stay in the buffer, so write_at itself succeeds and the ENOSPC waits for the
    // flush at close. The handle is left open in the pool for the caller to close.
    pool.get_handle("/dev/full", true, platform::Buffering::buffered).write_at(0, "pending");
}

TEST_F(FilePoolTest, AFailedCloseInCloseAllGoesToTheOwningTorrent) {
    // The owner is a local and dies before the fixture's pool, so the failing handle has to be
    // closed by close_all while the owner still exists.
    RecordingOwner owner;
    pool.add_files({"/dev/full", dir / "ok"}, &owner);
    write_file(dir / "ok", "fine");
    leave_failing_write(pool);
    pool.get_handle(dir / "ok", false, platform::Buffering::unbuffered);
    pool.close_all();
    EXPECT_EQ(pool.open_count(), 0u);
    // Two handles are closed but only one fails, so exactly one report is expected. The ASSERT
    // also guards the indexing below.
    ASSERT_EQ(owner.failures.size(), 1u);
    EXPECT_EQ(errno_of([&] { std::rethrow_exception(owner.failures[0]); }), ENOSPC);
}

TEST_F(FilePoolTest, AFailedCloseOfOneFileStillClosesTheOthersThenReportsIt) {
    write_file(dir / "ok", "fine");
    leave_failing_write(pool);
    pool.get_handle(dir / "ok", false, platform::Buffering::unbuffered);
    // The failing path is listed first, so stopping at the first error would leave "ok" open. Here
    // the error is thrown to the caller, after the remaining handles are closed.
    EXPECT_EQ(errno_of([&] { pool.close_files({"/dev/full", dir / "ok"}); }), ENOSPC);
    EXPECT_EQ(pool.open_count(), 0u);
}

// The header of a fast-resume file as Storage writes it for `storage`.
std::string header_of(const Storage& storage, std::int64_t amount_done) {
    std::ostringstream out;
    storage.write_fastresume(out, amount_done);
    return out.str();
}

// Prepares two data files with known sizes and times, and leaves the empty file in the list
// uncreated. The times are set after the contents, because writing a file changes its modification
// time.
class FastResumeHeaderTest : public StorageTest {
protected:
    void SetUp() override {
        write_file(dir / "a", "12345");
        write_file(dir / "c", "1234567");
        set_mtime(dir / "a", 1000000000);
        set_mtime(dir / "c", 1000000100);
    }
    // Builds a check-only Storage for each call, so checking a header cannot create, cut or touch
    // the files whose sizes and times are compared.
    std::int64_t check(const std::string& header) {
        std::istringstream in(header);
        return Storage(CheckOnly{}, files).check_fastresume(&in);
    }

    FileList files{{dir / "a", 5}, {dir / "empty", 0}, {dir / "c", 7}};
};

TEST_F(FastResumeHeaderTest, TheWrittenHeaderListsEachNonEmptyFileAndChecksBack) {
    Storage storage = make(files);
    const std::string header = header_of(storage, 9);
    // After the version line come the amount done and then one line per non-empty file, holding
    // its size and modification time. The empty file has no line.
    EXPECT_EQ(header, "BitTorrent resume state file, version 1\n9\n5 1000000000\n7 1000000100\n");
    std::istringstream in(header + "table");
    EXPECT_EQ(storage.check_fastresume(&in), 9);
    // The check must stop right behind the header, because the place table follows in the same
    // stream and is read from there.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(header.size()));
}

TEST_F(FastResumeHeaderTest, EveryMismatchHasItsText) {
    const std::string version = "BitTorrent resume state file, version 1\n";
    const std::string unsupported = "Unsupported fastresume file format, maybe from another client version";
    const std::string time_differs = "Fastresume info doesn't match file modification time";
    const std::string size_differs = "Fastresume data doesn't match actual filesize";
    // Each header departs from the valid one in a single respect. Times must match exactly, so
    // both a later and an earlier one are refused. The 23-digit number does not fit into 64 bits
    // and counts as a bad number, and overlong lines are refused instead of being read as data.
    const struct {
        std::string header;
        std::string text;
    } cases[] = {
        {"BitTorrent resume state file, version 2\n9\n5 1000000000\n7 1000000100\n", unsupported},
        {"BitTorrent resume state file, version 1", unsupported},
        {"", unsupported},
        {"\x89PNG\r\n\x1a\n garbage", unsupported},
        {std::string(5000, 'B'), unsupported},
        {version + "9\n5 1000000001\n7 1000000100\n", time_differs},
        {version + "9\n5 1000000000\n7 999999999\n", time_differs},
        {version + "9\n6 1000000000\n7 1000000100\n", size_differs},
        {version + "9\n5 1000000000\n", "Damaged fastresume file: missing line"},
        {version + "nine\n5 1000000000\n7 1000000100\n", "Damaged fastresume file: bad number"},
        {version + "9\n5\n7 1000000100\n", "Damaged fastresume file: bad file line"},
        {version + "9\n5 10x\n7 1000000100\n", "Damaged fastresume file: bad number"},
        {version + "99999999999999999999999\n", "Damaged fastresume file: bad number"},
        {version + std::string(1000, '7'), "Damaged fastresume file: line too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text([&] { check(c.header); }), c.text) << c.header;
}

// Both files now count as 0 bytes, so the recorded times 123 and 456 are not compared. A recorded
// size of 5 for the emptied "a" is still a mismatch.
TEST_F(FastResumeHeaderTest, EmptyOrMissingFilesSkipTheTimeButNotTheSize) {
    write_file(dir / "a", "");
    std::filesystem::remove(dir / "c");
    const std::string version = "BitTorrent resume state file, version 1\n";
    EXPECT_EQ(check(version + "3\n0 123\n0 456\n"), 3);
    EXPECT_EQ(failure_text([&] { check(version + "3\n5 123\n0 456\n"); }),
              "Fastresume data doesn't match actual filesize");
}

TEST_F(FastResumeHeaderTest, WithoutAResumeFileOnlyEmptyFilesPass) {
    // With no resume data, any file that has content fails as if its time differed. Once nothing
    // holds data the amount done is 0, and the completion query has no value to give.
    EXPECT_EQ(failure_text([&] { Storage(CheckOnly{}, files).check_fastresume(nullptr); }),
              "Fastresume info doesn't match file modification time");
    write_file(dir / "a", "");
    std::filesystem::remove(dir / "c");
    EXPECT_EQ(Storage(CheckOnly{}, files).check_fastresume(nullptr), 0);
    EXPECT_FALSE(Storage(CheckOnly{}, files).check_fastresume(nullptr, 4, 3, {}).has_value());
}

TEST_F(FastResumeHeaderTest, TheCompletionQueryCountsThePlaceTable) {
    // Pieces of 4 bytes over a(5) and c(7): places 0..2. Piece 2 is held at
    // place 0, place 1 holds part of a piece, place 2 is not on disk.
    std::ostringstream out;
    out << "BitTorrent resume state file, version 1\n4\n5 1000000000\n7 1000000100\n";
    write_place_table(out, {2, -3, -2});
    Storage storage(CheckOnly{}, files);
    std::istringstream in(out.str());
    // Results follow the order of the paths passed in, one entry for each.
    const auto completion = storage.check_fastresume(&in, 4, 3, {dir / "a", dir / "empty", dir / "c"});
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->amount_done, 4);
    // Piece 2 covers bytes 8 to 12, all within "c", so "c" still lacks 7 - 4 = 3 bytes. It counts
    // where the piece belongs in the torrent, not place 0 where it is stored; the partial piece
    // counts for nothing.
    EXPECT_EQ(completion->files_left, (std::vector<std::int64_t>{5, 0, 3}));
    // Places 0 and 1 put bytes 0 to 8 on disk, which covers "a" up to 5. File "c" runs to 12 and
    // needs place 2, so it is not fully allocated.
    EXPECT_EQ(completion->files_allocated, (std::vector<bool>{true, true, false}));
}

TEST_F(FastResumeHeaderTest, TheCompletionQueryRefusesShortTablesAndIgnoresForeignPieces) {
    const std::string header = "BitTorrent resume state file, version 1\n4\n5 1000000000\n7 1000000100\n";
    // Two bytes make a single entry where three pieces need three.
    std::istringstream short_table(header + std::string("\x01\x00", 2));
    EXPECT_EQ(failure_text([&] { Storage(CheckOnly{}, files).check_fastresume(&short_table, 4, 3, {}); }),
              "Couldn't read fastresume data: not enough entries in the place table");

    std::ostringstream out;
    out << header;
    // Valid pieces are 0 to 2, so 3 lies just outside and 32767 far outside. Neither reduces what
    // is left, and both files keep their full lengths.
    write_place_table(out, {3, 32767, -1});
    std::istringstream foreign(out.str());
    const auto completion = Storage(CheckOnly{}, files).check_fastresume(&foreign, 4, 3, {dir / "a", dir / "c"});
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->files_left, (std::vector<std::int64_t>{5, 7}));
}

TEST(PlaceTableTest, WidthFollowsThePieceCount) {
    std::ostringstream narrow;
    write_place_table(narrow, {0, -1, -2, -3, 258});
    // Five entries take two bytes each, low byte first: 258 is 0x0102 and is written as 02 01,
    // while negative values are stored in two's complement.
    EXPECT_EQ(narrow.str(), std::string("\x00\x00\xff\xff\xfe\xff\xfd\xff\x02\x01", 10));

    // At 32768 entries the table switches to four bytes each. The value 65538 is 0x00010002 and
    // would lose its upper half in two bytes, so the round trip shows that the full width is kept.
    std::vector<std::int64_t> many(32768, -1);
    many[1] = 65536 + 2;
    std::ostringstream wide;
    write_place_table(wide, many);
    EXPECT_EQ(wide.str().size(), 4u * 32768);
    EXPECT_EQ(wide.str().substr(0, 8), std::string("\xff\xff\xff\xff\x02\x00\x01\x00", 8));
    std::istringstream back(wide.str());
    // The reader is given the piece count because it decides the entry width; a different count
    // could split the same bytes wrongly.
    EXPECT_EQ(read_place_table(back, 32768), many);
}

}  // namespace
}  // namespace qfdl
