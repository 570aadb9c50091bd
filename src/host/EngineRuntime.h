#pragma once
// The engine as the host sees it: started with the host's callbacks
// registered, stopped only after the worker thread has left the engine.

#include <atomic>
#include <functional>
#include <string>

#include "entry/C_debug.h"
#include "entry/download.h"

namespace qfdl {

using DownloadEntry = std::function<DownloadFunction>;

class EngineRuntime {
public:
    // `entry` is the engine's download(); `optionText` its option text;
    // `pinnedInfohash` the only metainfo it may take (empty: any).
    EngineRuntime(DownloadEntry entry, std::string optionText, std::string pinnedInfohash = {});
    ~EngineRuntime();
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    // Registers `callbacks`, which must outlive Stop().
    void Start(C_debug& callbacks);
    void Stop();
    bool Running() const { return running_.load(); }

    enum class EntryState { Ready, NotRunning, CallbacksMissing, EntryMissing };
    // Whether the entry can be called now: the runtime is running, the
    // callbacks the entry binds are registered and there is an entry.
    EntryState Load() const;
    const DownloadEntry& Entry() const { return entry_; }
    const std::string& OptionText() const { return optionText_; }
    const std::string& PinnedInfohash() const { return pinnedInfohash_; }

private:
    DownloadEntry entry_;
    std::string optionText_;
    std::string pinnedInfohash_;
    std::atomic<bool> running_{false};
};

}  // namespace qfdl
