// An argument list (items separated by NUL bytes) parsed against the
// engine's option table; only BTFailure may escape.
#include "engine/common/failure.h"
#include "engine/config/ArgumentParser.h"
#include "engine/config/OptionTable.h"
#include "fuzz_support.h"

using namespace qfdl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const OptionTable options = get_defaults("btdownloadheadless");
    List argv;
    std::string_view rest = fuzz::bytes_of(data, size);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        argv.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    try {
        parseargs(argv, options, 0, 2);
    } catch (const BTFailure&) {
    }
    return 0;
}
