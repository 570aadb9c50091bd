#pragma once
// One torrent's options, typed, for the components that read them. Built from
// the torrent's configuration map, which the option table fills (names, kinds
// and defaults are declared there only): a missing or mistyped option fails
// here, once, not inside a component. When an option changes at run time the
// torrent rebuilds these; components hold references and read the new values.

#include "engine/common/option_values.h"
#include "engine/common/value.h"
#include "engine/net/Encoder.h"
#include "engine/net/Rerequester.h"
#include "engine/storage/Storage.h"
#include "engine/transfer/Choker.h"
#include "engine/transfer/Downloader.h"
#include "engine/transfer/PiecePicker.h"
#include "engine/webseed/WebSeeds.h"

#include <cstdint>
#include <string>

namespace qfdl {

struct TorrentSettings {
    ChokerSettings choker;
    DownloaderSettings downloader;
    EncoderSettings encoder;
    RerequesterSettings tracker;
    WebSeedSettings web_seeds;
    PiecePickerSettings picker;
    StorageSettings storage;
    // Read by the torrent itself.
    double max_rate_period = 20;
    double max_rate_period_seedtime = 100;
    std::int64_t max_slice_length = 16384;
    bool use_web_seeds = true;
    std::string data_dir;             // empty: no fast-resume data is kept
    std::int64_t forwarded_port = 0;  // the port peers reach us on, when not the one we listen on

    static TorrentSettings from(const Config& config) {
        return {ChokerSettings::from(config),
                DownloaderSettings::from(config),
                EncoderSettings::from(config),
                RerequesterSettings::from(config),
                WebSeedSettings::from(config),
                PiecePickerSettings::from(config),
                StorageSettings::from(config),
                option_number(config, "max_rate_period"),
                option_number(config, "max_rate_period_seedtime"),
                option_int(config, "max_slice_length"),
                option_int(config, "use_web_seeds") != 0,
                option_text(config, "data_dir"),
                option_int(config, "forwarded_port")};
    }
};

}  // namespace qfdl
