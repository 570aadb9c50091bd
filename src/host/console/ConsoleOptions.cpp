/*
 * Turns the console program's argument words into a ParsedCommandLine in one pass from left to
 * right. The first word that does not fit ends the pass with a message in `error`; the options
 * read up to then stay filled in, so a caller has to look at `error` first.
 */
#include "host/console/ConsoleOptions.h"

namespace qfdl {

const char kConsoleUsage[] =
    "usage: qfdl-cli [--source-url URL] [--finish-when-done] [--no-launch] [FOLDER] [-- ENGINE-OPTION...]\n"
    "  Downloads the game installer into FOLDER (asked for when not given) and starts it.\n"
    "  --source-url URL    where the installer is published (default: the built-in address)\n"
    "  --finish-when-done  start the installer and end as soon as the download is verified\n"
    "  --no-launch         end without starting the installer\n"
    "  -- ENGINE-OPTION... extra options for the download engine, such as -- --max_upload_rate 20\n"
    "  Enter or Ctrl-C asks whether to cancel; once finished, Enter starts the installer.\n";

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    ParsedCommandLine parsed;
    ConsoleOptions& options = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Whatever follows goes to the engine unread, even words that are options here or a second
        // "--". As the last word, "--" gives an empty range.
        if (arg == "--") {
            options.engineOptions.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "--source-url") {
            if (i + 1 == args.size()) {
                parsed.error = "--source-url needs a URL";
                return parsed;
            }
            // Stepping `i` here keeps the URL from being read as the folder in the next round.
            options.sourceUrl = args[++i];
        } else if (arg == "--finish-when-done") {
            options.finishWhenDone = true;
        } else if (arg == "--no-launch") {
            options.noLaunch = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            parsed.error = "unknown option " + arg;
            return parsed;
        } else if (options.folder) {
            parsed.error = "only one download folder can be given";
            return parsed;
        } else {
            // A lone "-" also lands here, because the option test above wants more than one
            // character.
            options.folder = arg;
        }
    }
    return parsed;
}

}  // namespace qfdl
