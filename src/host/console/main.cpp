// qfdl-cli: the download dialog's flow in a terminal.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "entry/download.h"
#include "host/DownloadApp.h"
#include "host/CommandLine.h"
#include "host/console/ConsoleFrontEnd.h"
#include "platform/command_line.h"
#include "platform/program_start.h"
#include "platform/terminal_input.h"

namespace {

// The exit codes: 0 for a finished download or a help request, 1 when the dialog ended otherwise
// or the terminal could not be read, 2 for a command line or folder that cannot be used.
constexpr int kExitFinished = 0;
constexpr int kExitNotFinished = 1;
constexpr int kExitUsage = 2;

const char kConsoleUsage[] =
    "usage: qfdl-cli [--source-url URL] [--infohash HEX] [--finish-when-done] [--no-launch] [FOLDER]\n"
    "                [-- ENGINE-OPTION...]\n"
    "  Downloads the game installer into FOLDER (asked for when not given) and starts it.\n"
    "  --source-url URL    where the installer is published (default: the built-in address)\n"
    "  --infohash HEX      take only the metainfo with this info-hash (default: the built-in one, if any)\n"
    "  --finish-when-done  start the installer and end as soon as the download is verified\n"
    "  --no-launch         end without starting the installer\n"
    "  -- ENGINE-OPTION... extra options for the download engine, such as -- --max_upload_rate 20\n"
    "  Enter or Ctrl-C asks whether to cancel; once finished, Enter starts the installer.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace qfdl;
    platform::prepare_console();
    const qfdl::ParsedCommandLine parsed = ParseCommandLine(platform::program_arguments(argc, argv));
    // Errors are looked at before --help, so "--help --bad" prints the error and the usage to
    // stderr and exits with 2, while --help alone prints to stdout and exits with 0.
    if (!parsed.error.empty()) {
        std::cerr << "qfdl-cli: " << parsed.error << '\n' << kConsoleUsage;
        return kExitUsage;
    }
    const CommandLineOptions& options = parsed.options;
    if (options.help) {
        std::cout << kConsoleUsage;
        return kExitFinished;
    }

    ConsoleSettings settings;
    // The stem drops both directory and extension: "bin/qfdl-cli.exe" gives "qfdl-cli".
    settings.applicationName = std::filesystem::path(argc > 0 ? argv[0] : "qfdl-cli").stem().string();
    settings.finishWhenDone = options.finishWhenDone;
    settings.launchOnFinish = !options.noLaunch;
    settings.liveStatus = platform::output_is_terminal();
    if (options.folder) {
        std::string error;
        // ConsoleSettings wants a folder that has already been prepared, so a folder that cannot
        // be used ends the program here, before any dialog starts.
        settings.folder = PrepareDownloadFolder(*options.folder, error);
        if (!settings.folder) {
            std::cerr << "qfdl-cli: " << error << '\n';
            return kExitUsage;
        }
    }

    // The built-in values come first; an option replaces its value only when it was given.
    HostSetup setup = HostSetup::BuiltIn(download, options.engineOptions);
    if (options.sourceUrl) setup.sourceUrl = *options.sourceUrl;
    if (options.infohash) setup.pinnedInfohash = *options.infohash;
    setup.launchOnFinish = settings.launchOnFinish;

    ConsoleFrontEnd window(std::cout, std::cerr, settings,
                           [](const std::string& application, const std::string& folder) {
                               const platform::StartedProgram started = platform::start_program(application, folder);
                               if (!started.error.empty()) std::cerr << "qfdl-cli: " << started.error << '\n';
                           });
    // Declared after `window`, so it is destroyed first, while the window that its callback refers
    // to still exists. Events that arrive before the dialog runs wait in the window's queue.
    platform::TerminalInput input;
    if (!input.start(platform::kStandardInput,
                     [&window](platform::TerminalEvent event) { window.DeliverTyped(std::move(event)); })) {
        std::cerr << "qfdl-cli: cannot read the terminal: " << std::strerror(errno) << '\n';
        return kExitNotFinished;
    }
    // Ends the terminal reading along with the dialog, and not after the wait for the engine that
    // follows it.
    window.OnDialogEnded([&input] { input.stop(); });

    DownloadApp app(std::move(setup), window);
    const HostOutcome outcome = app.Run();
    // The callback above may already have stopped the input, so stop() has to bear a second call.
    input.stop();
    if (outcome == HostOutcome::Finished) return kExitFinished;
    // The last status goes to stderr as the reason for the exit code; an empty one prints nothing,
    // and the code is 1 either way.
    if (!window.LastStatus().empty()) std::cerr << window.LastStatus() << '\n';
    return kExitNotFinished;
}
