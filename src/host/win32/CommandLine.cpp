/*
 * Reads the Windows program's argument words in one pass, stopping at the first that does not fit,
 * with the reason in `error`.
 */
#include "host/win32/CommandLine.h"

namespace qfdl::win32 {

const char kGuiUsage[] =
    "qfdl [--source-url URL] [FOLDER] [-- ENGINE-OPTION...]\n\n"
    "FOLDER: download into this folder without asking (created when missing).\n"
    "--source-url URL: the installer's published address instead of the built-in one.\n"
    "ENGINE-OPTION: engine options such as --max_upload_rate 100.";

ParsedGuiCommandLine ParseGuiCommandLine(const std::vector<std::string>& args)
{
    ParsedGuiCommandLine parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            parsed.options.engineOptions.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "--source-url") {
            // One message covers both a missing URL and a second --source-url; a repeat is refused
            // and does not replace the first.
            if (i + 1 == args.size() || parsed.options.sourceUrl) {
                parsed.error = "--source-url needs one URL";
                return parsed;
            }
            parsed.options.sourceUrl = args[++i];
        } else if (arg.starts_with("--") || arg.empty()) {
            // An empty word is refused here too, so it cannot become the folder. A word with a
            // single dash, such as "-x", passes on and counts as one.
            parsed.error = "unknown option " + arg;
            return parsed;
        } else if (parsed.options.folder) {
            parsed.error = "only one folder may be given";
            return parsed;
        } else {
            parsed.options.folder = arg;
        }
    }
    return parsed;
}

}  // namespace qfdl::win32
