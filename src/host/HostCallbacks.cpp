#include "host/HostCallbacks.h"

#include "host/HostText.h"

namespace qfdl {
namespace {

// Stores an integer entry of the status map; other kinds and absence (the
// reports before the start and at shutdown) leave the value as it was.
void StoreCount(const Dict& statistics, const char* key, std::atomic<std::int64_t>& into) {
    const auto it = statistics.find(key);
    if (it != statistics.end() && it->second.is_int()) into.store(it->second.as_int());
}

}  // namespace

void HostCallbacks::output(const std::string&) {}

void HostCallbacks::active(std::int64_t size) {
    // Stored before posting, so the handler reads the new size.
    values_.fileSize.store(size);
    mainWindow_.Post({WM_FILE_INFO, 0, std::nullopt});
}

void HostCallbacks::finish() { mainWindow_.Post({WM_DOWNLOAD_FINISHED, 0, std::nullopt}); }

void HostCallbacks::error(const std::string& text) { mainWindow_.Post({WM_DOWNLOAD_ERROR, 0, text}); }

bool HostCallbacks::display(std::int64_t done, const Dict& statistics) {
    // Stored before posting, so the handler reads this report's figures.
    StoreCount(statistics, "downTotal", values_.downloadedBytes);
    StoreCount(statistics, "webSeedDownTotal", values_.webSeedBytes);
    StatusReport report = MakeStatusReport(done != 0, statistics);
    mainWindow_.Post({WM_STATUS_UPDATE, report.percent, std::move(report.text), report.activity});
    return values_.cancelRequested.is_set();
}

}  // namespace qfdl
