/*
 * Ties the registration of the host's callbacks to a running flag, which Load checks first.
 */
#include "host/EngineRuntime.h"

namespace qfdl {

EngineRuntime::EngineRuntime(DownloadEntry entry, std::string optionText, std::string pinnedInfohash)
    : entry_(std::move(entry)), optionText_(std::move(optionText)), pinnedInfohash_(std::move(pinnedInfohash)) {}

EngineRuntime::~EngineRuntime() { Stop(); }

void EngineRuntime::Start(C_debug& callbacks) {
    C_debugRegistry::register_callbacks(callbacks);
    running_.store(true);
}

void EngineRuntime::Stop() {
    // The exchange lets only the first Stop after a Start withdraw the callbacks, so the
    // destructor may follow an explicit Stop.
    if (running_.exchange(false)) C_debugRegistry::withdraw();
}

EngineRuntime::EntryState EngineRuntime::Load() const {
    if (!Running()) return EntryState::NotRunning;
    if (C_debugRegistry::find() == nullptr) return EntryState::CallbacksMissing;
    if (!entry_) return EntryState::EntryMissing;
    return EntryState::Ready;
}

}  // namespace qfdl
