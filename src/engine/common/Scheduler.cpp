/*
 * Wraps each task with a weak reference to its handle's token before queueing it; cancelling
 * leaves the queued entry in place, and it does nothing when the loop reaches it.
 */
#include "engine/common/Scheduler.h"

namespace qfdl {

Task TaskHandle::Watch::guard(Task task) const {
    return [token = token_, task = std::move(task)] {
        if (!token.expired()) task();
    };
}

TaskHandle TaskHandle::open() {
    TaskHandle handle;
    // Only the token's existence counts; its value is never read.
    handle.token_ = std::make_shared<const bool>(true);
    return handle;
}

TaskHandle::Watch TaskHandle::watch() const {
    Watch watch;
    watch.token_ = token_;
    return watch;
}

TaskHandle Scheduler::schedule(Task task, double delay) const {
    TaskHandle handle = TaskHandle::open();
    schedule(std::move(task), delay, handle);
    return handle;
}

void Scheduler::schedule(Task task, double delay, const TaskHandle& owner) const {
    add_task_(owner.guard(std::move(task)), delay);
}

}  // namespace qfdl
