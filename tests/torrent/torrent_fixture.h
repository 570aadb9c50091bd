#pragma once
// A small torrent on disk, its configuration and an engine to run it in, for
// tests that drive the real torrent objects through the event loop.

#include "engine/common/flag.h"
#include "engine/config/OptionTable.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/metainfo/bencode.h"
#include "engine/torrent/Multitorrent.h"
#include "engine/torrent/SingleTorrent.h"
#include "free_port.h"
#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qfdl::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qfdl-torrent-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string payload_bytes(std::int64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return data;
}

// A bencoded single-file metainfo for `data` named "setup.bin"; tests let
// the tracker URL name a closed port.
inline std::string metainfo_bytes(const std::string& data, std::int64_t piece_length, int tracker_port) {
    std::string pieces;
    for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(piece_length)) {
        pieces += platform::sha1(std::string_view(data).substr(at, static_cast<std::size_t>(piece_length)));
    }
    Dict info{{"name", "setup.bin"},
              {"piece length", piece_length},
              {"pieces", pieces},
              {"length", static_cast<std::int64_t>(data.size())}};
    Dict top{{"announce", "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"}, {"info", info}};
    return bencode(top);
}

inline ConvertedMetainfo make_metainfo(const std::string& data, std::int64_t piece_length, int tracker_port) {
    return ConvertedMetainfo(bdecode(metainfo_bytes(data, piece_length, tracker_port)));
}

// Records every report of a torrent.
class RecordingFeedback : public Feedback {
public:
    std::vector<std::string> events;
    std::vector<std::pair<Severity, std::string>> errors;

    void finished(SingleTorrent& t) override { events.push_back(t.started() ? "finished" : "finished-at-start"); }
    void failed(SingleTorrent&, bool is_external) override {
        events.push_back(is_external ? "failed-external" : "failed");
    }
    void error(SingleTorrent&, Severity level, const std::string& text) override { errors.emplace_back(level, text); }
    void started(SingleTorrent&) override { events.push_back("started"); }
};

// One engine (Multitorrent) over a scratch folder, with the default options
// for the engine entry, a free port and a data folder for fast-resume files.
class EngineFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t kPieceLength = 32768;

    EngineFixture() {
        config = defaults_map(get_defaults("btdownloadheadless"));
        const int port = free_port();
        config["minport"] = port;
        config["maxport"] = port;
        config["data_dir"] = dir.file("data");
        config["port_mapping"] = 0;  // unit tests ask no router
        tracker_port = free_port();
    }

    void make_engine() {
        engine = std::make_unique<Multitorrent>(config, doneflag, [this](Severity level, const std::string& text) {
            global_errors.emplace_back(level, text);
        });
    }

    // Writes `data` (all of it, or its first `written` bytes) as the download target.
    void write_target(const std::string& data, std::size_t written) {
        std::ofstream(target(), std::ios::binary) << data.substr(0, written);
    }

    std::string target() const { return dir.file("setup.bin"); }

    SingleTorrent& start(const std::string& data) {
        if (!engine) make_engine();
        return engine->start_torrent(make_metainfo(data, kPieceLength, tracker_port), config, feedback, target());
    }

    // Runs loop passes until `done` holds; false if it never does.
    bool run_until(const std::function<bool()>& done, int max_passes = 200) {
        for (int i = 0; i < max_passes && !done(); ++i) engine->rawserver().listen_once(0.05);
        return done();
    }

    TempDir dir;
    Config config;
    int tracker_port = 0;
    Flag doneflag;
    RecordingFeedback feedback;
    std::vector<std::pair<Severity, std::string>> global_errors;
    std::unique_ptr<Multitorrent> engine;
};

}  // namespace qfdl::test
