#pragma once
// The window messages the callbacks post, and the main-window reference they
// post through: set while the dialog runs, cleared when its window has gone.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qfdl {

inline constexpr unsigned WM_FILE_INFO = 2025;
inline constexpr unsigned WM_DOWNLOAD_FINISHED = 2026;
inline constexpr unsigned WM_STATUS_UPDATE = 2027;
inline constexpr unsigned WM_DOWNLOAD_ERROR = 2028;

// What the engine was doing at a status report.
enum class EngineActivity {
    Preparing,     // not transferring yet: starting, checking the data already on disk
    Transferring,  // downloading, or seeding once finished
    Stopping,      // the report sent while the engine shuts down
};

struct HostMessage {
    unsigned id = 0;
    int wParam = 0;                                          // the percentage, for WM_STATUS_UPDATE
    std::optional<std::string> text;                         // belongs to the receiver once posted
    EngineActivity activity = EngineActivity::Transferring;  // for WM_STATUS_UPDATE
};

// A window that takes posted messages and handles them later on its own thread.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    // Must not block; called from any thread.
    virtual void Post(HostMessage message) = 0;
};

// Safe from any thread; the target stays valid until Clear() has returned.
class MainWindow {
public:
    void Set(MessageTarget& window);
    void Clear();
    // Posts to the window; without one the message and its text are dropped.
    void Post(HostMessage message);

private:
    std::mutex mutex_;
    MessageTarget* window_ = nullptr;
};

}  // namespace qfdl
