/*
 * Checks that flush requests are carried out one after another on a thread of their own, that a
 * failing flush does not end that thread, and that a Storage hands its files over once enough has
 * been written. Callbacks running on the flushing thread record events in a Journal, and the test
 * thread waits for a number of them before it goes on. Where the order matters, a mutex held by
 * the test keeps a flush from finishing.
 */
#include "engine/storage/BackgroundFlush.h"

#include "engine/storage/Storage.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace qfdl {
namespace {

using namespace std::chrono_literals;

// What the flusher did, in order, shared between it and the test.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    void add(const std::string& event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }
    // Waits (bounded) until `count` events are in and returns them.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // A timeout returns what is there, so a missing event shows up as a failed comparison and
        // not as a hanging test.
        changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
        return events;
    }
};

TEST(BackgroundFlushTest, EachRequestIsFlushedOffTheCallersThreadAndAFailureStopsNothing) {
    // Declared before the flusher and so destroyed after it, since the callback uses it until the
    // flusher has ended.
    Journal journal;
    const std::thread::id caller = std::this_thread::get_id();
    BackgroundFlush flush([&](const std::string& path) {
        journal.add(path + (std::this_thread::get_id() == caller ? " on the caller" : " behind"));
        // Thrown after the event is recorded; the request for setup.exe then shows that the thread
        // outlived the exception.
        if (path == "gone") throw std::runtime_error("no such file");
    });
    flush.request("gone");
    EXPECT_EQ(journal.wait_for(1), std::vector<std::string>{"gone behind"});
    flush.request("setup.exe");
    EXPECT_EQ(journal.wait_for(2), (std::vector<std::string>{"gone behind", "setup.exe behind"}));
}

TEST(BackgroundFlushTest, TheEndWaitsForTheFlushUnderWayAndDropsTheOnesNotBegun) {
    Journal journal;
    std::mutex gate;
    std::unique_lock closed(gate);  // held: the first flush cannot finish
    auto flush = std::make_unique<BackgroundFlush>([&](const std::string& path) {
        journal.add(path + " begun");
        std::lock_guard pass(gate);
        journal.add(path + " done");
    });
    flush->request("a");
    // Makes sure "a" is under way; otherwise the end could find it not begun and drop it too.
    journal.wait_for(1);
    flush->request("b");
    // Destroying the flusher blocks until the gate opens, so it needs another thread: done here,
    // it would wait for a lock this thread holds.
    std::thread ender([&] {
        flush.reset();
        journal.add("ended");
    });
    std::this_thread::sleep_for(50ms);  // room for an end that would not wait
    closed.unlock();
    ender.join();
    EXPECT_EQ(journal.wait_for(3), (std::vector<std::string>{"a begun", "a done", "ended"}));
}

TEST(BackgroundFlushTest, RequestsForAFileWaitingAlreadyAreOne) {
    Journal journal;
    std::mutex gate;
    std::unique_lock closed(gate);
    BackgroundFlush flush([&](const std::string& path) {
        journal.add(path);
        std::lock_guard pass(gate);
    });
    flush.request("first");
    journal.wait_for(1);
    // The flusher is stuck in "first", so these three meet in the queue and become one.
    for (int i = 0; i < 3; ++i) flush.request("setup.exe");
    closed.unlock();
    journal.wait_for(2);
    // Asked for after setup.exe has run, so a repeated flush of that file would take the third
    // entry from "last".
    flush.request("last");
    EXPECT_EQ(journal.wait_for(3), (std::vector<std::string>{"first", "setup.exe", "last"}));
}

// The storage flushes what it has written out behind the download, every
// file that data went to, once 64 MiB have gathered.
TEST(BackgroundFlushTest, TheStorageFlushesTheFilesOfWrittenOutDataBehindTheDownload) {
    constexpr std::int64_t MiB = 1 << 20;
    test::TempDir dir;
    const FileList files{{dir / "a", 40 * MiB}, {dir / "b", 60 * MiB}};
    FilePool pool{50};
    pool.add_files({dir / "a", dir / "b"}, nullptr);
    Journal journal;
    Storage storage(StorageSettings::from(test::storage_config()), pool, files, platform::prepare_sparse,
                    [&](const std::string& path) { journal.add(path); });
    // 40 MiB stay below the threshold; the next 30 MiB bring the sum to 70 and lie in "b", so both
    // files are due.
    storage.write_out(0, 40 * MiB);
    storage.write_out(40 * MiB, 30 * MiB);
    const std::vector<std::string> flushed = journal.wait_for(2);
    EXPECT_EQ(std::set<std::string>(flushed.begin(), flushed.end()), (std::set<std::string>{dir / "a", dir / "b"}));
}

}  // namespace
}  // namespace qfdl
