/*
 * Checks that a scheduled task runs only while the handle that owns it stands. The scheduler is
 * given a queue in place of a timer, so a test schedules, changes the handles and then runs the
 * collected tasks by hand; the delays are ignored.
 */
#include "engine/common/Scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace qfdl {
namespace {

struct Queue {
    std::vector<Task> tasks;
    Scheduler scheduler{[this](Task task, double) { tasks.push_back(std::move(task)); }};
    void run_all() {
        // The list is swapped out first, so a task that schedules another does not grow the vector
        // being walked.
        for (auto& task : std::exchange(tasks, {})) task();
    }
};

TEST(Scheduler, TaskRunsWhileItsHandleStands) {
    Queue queue;
    int runs = 0;
    TaskHandle handle = queue.scheduler.schedule([&] { ++runs; }, 1.0);
    queue.run_all();
    EXPECT_EQ(runs, 1);
}

TEST(Scheduler, CancelledDestroyedOrReplacedHandleDropsItsTask) {
    Queue queue;
    int runs = 0;
    TaskHandle cancelled = queue.scheduler.schedule([&] { runs += 1; }, 1.0);
    cancelled.cancel();
    {
        TaskHandle gone = queue.scheduler.schedule([&] { runs += 10; }, 1.0);
    }
    TaskHandle replaced = queue.scheduler.schedule([&] { runs += 100; }, 1.0);
    replaced = queue.scheduler.schedule([&] { runs += 1000; }, 1.0);
    queue.run_all();
    // Each task adds its own power of ten, so the sum names the ones that ran.
    EXPECT_EQ(runs, 1000);
}

TEST(Scheduler, OneOwnerGuardsSeveralTasksAndForeignOnes) {
    Queue queue;
    int runs = 0;
    TaskHandle owner = TaskHandle::open();
    queue.scheduler.schedule([&] { ++runs; }, 1.0, owner);
    queue.scheduler.schedule([&] { ++runs; }, 2.0, owner);
    const Task posted = owner.watch().guard([&] { ++runs; });
    queue.run_all();
    posted();
    EXPECT_EQ(runs, 3);

    queue.scheduler.schedule([&] { ++runs; }, 1.0, owner);
    // Cancelling the owner silences both the queued task and the guard made earlier.
    owner.cancel();
    queue.run_all();
    posted();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(owner.watch().live());
}

}  // namespace
}  // namespace qfdl
