#pragma once
// The values the dialog, the worker thread and the callbacks share for the
// whole run. The texts are written before the worker starts and only read
// afterwards; the rest may be touched from either thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/common/flag.h"

namespace qfdl {

struct HostValues {
    std::string sourceUrl;  // where the installer is published (string 104)
    std::string baseUrl;
    std::string installerName;
    std::string downloadFolder;  // ends in the platform's folder separator
    std::atomic<std::int64_t> fileSize{0};
    // From the engine's status reports: bytes received in this run, and how
    // many of them the publisher's web servers delivered.
    std::atomic<std::int64_t> downloadedBytes{0};
    std::atomic<std::int64_t> webSeedBytes{0};
    Flag cancelRequested;   // set by the dialog, answered to the engine by display
    Flag downloadFinished;  // set when the finish message reaches the dialog
};

}  // namespace qfdl
