#pragma once
// One torrent's options, typed, for the components that read them. Built from
// the torrent's configuration map, which the option table fills (names, kinds
// and defaults are declared there only): a missing or mistyped option fails
// here, once, not inside a component. When an option changes at run time the
// torrent rebuilds these; components hold references and read the new values.

#include "engine/common/value.h"
#include "engine/net/Encoder.h"
#include "engine/net/Rerequester.h"
#include "engine/transfer/Choker.h"
#include "engine/transfer/Downloader.h"

namespace qfdl {

struct TorrentSettings {
    ChokerSettings choker;
    DownloaderSettings downloader;
    EncoderSettings encoder;
    RerequesterSettings tracker;

    static TorrentSettings from(const Config& config) {
        return {ChokerSettings::from(config), DownloaderSettings::from(config), EncoderSettings::from(config),
                RerequesterSettings::from(config)};
    }
};

}  // namespace qfdl
