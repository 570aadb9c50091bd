// A settings file as the user may have left it: parsed as INI, then the
// values of the engine's section converted as get_config does. Only
// ConfigFileError (the form) and BTFailure (a value) may escape.
#include "engine/common/failure.h"
#include "engine/config/ArgumentParser.h"
#include "engine/config/IniFile.h"
#include "engine/config/OptionTable.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Config defaults = defaults_map(get_defaults("btdownloadheadless"));
    try {
        IniFile file = IniFile::parse(fuzz::bytes_of(data, size), "config");
        for (const char* section : {"btdownloadheadless", "common"}) {
            Config values;
            for (const auto& [name, value] : file.section(section)) {
                if (defaults.contains(name)) values[name] = value;
            }
            parse_options(defaults, values);
        }
        file.set("common", "max_uploads", "4");
        IniFile::parse(file.to_text(), "written");
    } catch (const ConfigFileError&) {
    } catch (const BTFailure&) {
    }
    return 0;
}
