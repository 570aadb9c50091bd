#pragma once
// The one way components run work later on the event loop. A Scheduler wraps
// the loop's add_task; each scheduled task comes with a TaskHandle, and a task
// whose handle was cancelled or destroyed does not run. Components keep the
// handles of what they scheduled as members, so that nothing they queued runs
// after they are gone.
// Handles are made, cancelled and destroyed on the loop thread; a guarded task
// may be created on any thread but must run on the loop thread.

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

namespace qfdl {

using Task = std::function<void()>;

class TaskHandle {
public:
    // A copyable view of a handle for tasks made elsewhere (another thread):
    // it tells whether the handle still stands and keeps nothing alive.
    class Watch {
    public:
        bool live() const { return !token_.expired(); }
        // `task`, run only while the handle stands.
        Task guard(Task task) const;

    private:
        friend class TaskHandle;
        std::weak_ptr<const bool> token_;
    };

    // A handle that guards nothing; cancelling it is a no-op.
    TaskHandle() = default;
    // A live handle, to guard several tasks at once (see Scheduler::schedule).
    static TaskHandle open();
    TaskHandle(TaskHandle&&) noexcept = default;
    // Cancels what this handle guarded before taking the other's tasks.
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() = default;

    void cancel() { token_.reset(); }
    bool live() const { return token_ != nullptr; }
    Watch watch() const;
    Task guard(Task task) const { return watch().guard(std::move(task)); }

private:
    std::shared_ptr<const bool> token_;
};

class Scheduler {
public:
    using AddTask = std::function<void(Task, double delay)>;

    Scheduler() = default;
    // Anything callable as add_task(task, delay): the loop's add_task, a test's queue.
    template <class F>
    requires(std::invocable<F&, Task, double> && !std::same_as<std::remove_cvref_t<F>, Scheduler>) Scheduler(F add_task)
        : add_task_(std::move(add_task)) {}

    // Runs `task` in `delay` seconds unless the returned handle is cancelled or gone by then.
    [[nodiscard]] TaskHandle schedule(Task task, double delay) const;
    // Runs `task` in `delay` seconds while `owner` stands; for components with
    // several tasks pending at once.
    void schedule(Task task, double delay, const TaskHandle& owner) const;

    explicit operator bool() const { return static_cast<bool>(add_task_); }

private:
    AddTask add_task_;
};

}  // namespace qfdl
