#pragma once
// The host's callbacks, the only way the engine reports to the host, and the
// one place where the host registers them for the engine to find.
// Every operation runs on the engine's thread and must not block.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/common/value.h"

namespace qfdl {

// The parameter types are the argument rules: a call with other kinds of
// arguments does not compile, so nothing is ever stored from a malformed call.
class C_debug {
public:
    virtual ~C_debug() = default;

    // Text the engine prints; accepted and discarded.
    virtual void output(const std::string& text) = 0;
    // The torrent's total size in bytes.
    virtual void active(std::int64_t size) = 0;
    // Every piece has passed its check; the engine goes on seeding.
    virtual void finish() = 0;
    // A report for the user, shown unchanged.
    virtual void error(const std::string& text) = 0;
    // A status report: `done` is non-zero once the torrent has finished and
    // `statistics` is the status map. Returns true once the user wants the
    // engine to stop.
    virtual bool display(std::int64_t done, const Dict& statistics) = 0;
};

// Where the engine finds the host's callbacks. The host registers them before
// the engine's thread starts and withdraws them only after that thread has
// left the engine, so a registered pointer stays valid while the engine runs.
class C_debugRegistry {
public:
    static void register_callbacks(C_debug& callbacks) { slot().store(&callbacks, std::memory_order_release); }
    static void withdraw() { slot().store(nullptr, std::memory_order_release); }
    // The registered callbacks, or null when the host has registered none.
    static C_debug* find() { return slot().load(std::memory_order_acquire); }

private:
    static std::atomic<C_debug*>& slot() {
        static std::atomic<C_debug*> registered{nullptr};
        return registered;
    }
};

}  // namespace qfdl
