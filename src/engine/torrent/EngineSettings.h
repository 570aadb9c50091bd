#pragma once
// The options of the services all torrents share (loop, listening port,
// upload limit, file pool, port mapping), typed. Built from the engine's
// configuration map, which the option table fills (names, kinds and defaults
// are declared there only). The engine rebuilds these when a shared option
// changes at run time; the loop holds a reference and reads the new values.

#include "engine/common/option_values.h"
#include "engine/common/value.h"
#include "engine/net/RawServer.h"
#include "engine/portmap/PortMapper.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace qfdl {

struct EngineSettings {
    RawServerSettings raw_server;
    portmap::PortMapSettings port_mapping;
    std::int64_t minport = 1;  // at least 1: port 0 would let the system pick
    std::int64_t maxport = 1;
    std::int64_t max_upload_rate = 0;  // see is_automatic_upload_rate
    std::int64_t upload_unit_size = 1380;
    std::int64_t max_files_open = 50;
    std::string filesystem_encoding;

    static EngineSettings from(const Config& config) {
        return {RawServerSettings::from(config),
                portmap::PortMapSettings::from(config),
                std::max<std::int64_t>(1, option_int(config, "minport")),
                option_int(config, "maxport"),
                option_int(config, "max_upload_rate"),
                option_int(config, "upload_unit_size"),
                option_int(config, "max_files_open"),
                option_text(config, "filesystem_encoding")};
    }
};

}  // namespace qfdl
