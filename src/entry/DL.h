#pragma once
// The torrent runner and its bridge to the host: DL drives one torrent from
// the metainfo bytes to the end of the event loop and receives the torrent's
// reports; HeadlessDisplayer turns them into C_debug calls and the host's
// cancel answer into the loop's stop flag; OutputWindow stands for the
// engine's printed output. All run on the engine's thread.

#include "engine/common/flag.h"
#include "engine/common/value.h"
#include "engine/torrent/Multitorrent.h"
#include "entry/C_debug.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

// What the engine prints goes to C_debug.output.
class OutputWindow {
public:
    explicit OutputWindow(C_debug& host) : host_(host) {}
    void write(const std::string& s) { host_.output(s); }
    void writelines(const std::vector<std::string>& lines);
    void flush() {}

private:
    C_debug& host_;
};

class HeadlessDisplayer {
public:
    // `doneflag` must outlive this object.
    HeadlessDisplayer(C_debug& host, Flag& doneflag) : host_(host), doneflag_(doneflag) {}

    void set_torrent_values(const std::string& name, const std::string& path, std::int64_t size,
                            std::int64_t numpieces);
    void finished();
    // Shown with a "[HH:MM:SS] " local time stamp.
    void error(const std::string& errormsg);
    // Sets the stop flag when the host answers that the user wants to stop.
    void display(const Dict& statistics);
    bool done() const { return done_; }

private:
    C_debug& host_;
    Flag& doneflag_;
    bool done_ = false;
};

// The runner's own options, typed; built from the option table's values.
struct DownloadSettings {
    std::string save_as;       // the file or folder to save to; empty: decided by save_in
    std::string save_in;       // the folder to save in, under the torrent's name
    std::string responsefile;  // a local metainfo file in place of the URL
    double display_interval = 0.5;
    bool spew = false;  // diagnostic peer lists in the status; off where the table lacks it

    static DownloadSettings from(const Config& config);
};

class DL final : public Feedback {
public:
    DL(std::string metainfo, Config config, C_debug& host);
    ~DL() override;

    // Returns once the loop has stopped and the torrent has shut down, or at
    // once after reporting a set-up failure.
    void run();
    // One status report; schedules the next.
    void get_status();
    // One status report, outside the schedule.
    void report_status();
    // Reads the settings file again and applies what changed.
    void reread_config();

    void global_error(Severity level, const std::string& text);
    void error(SingleTorrent& torrent, Severity level, const std::string& text) override;
    void failed(SingleTorrent& torrent, bool is_external) override;
    void finished(SingleTorrent& torrent) override;

    Flag& doneflag() { return doneflag_; }

private:
    std::string save_path(const ConvertedMetainfo& metainfo) const;

    Flag doneflag_;
    std::string metainfo_;
    Config config_;
    DownloadSettings settings_;  // from config_
    C_debug& host_;
    std::optional<HeadlessDisplayer> d_;
    std::unique_ptr<Multitorrent> multitorrent_;
    SingleTorrent* torrent_ = nullptr;
};

}  // namespace qfdl
