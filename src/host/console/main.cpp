// qfdl-cli: the download dialog's flow in a terminal.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "entry/download.h"
#include "host/DownloadApp.h"
#include "host/console/ConsoleFrontEnd.h"
#include "host/console/ConsoleOptions.h"
#include "host/console/InstallerLauncher.h"
#include "host/console/TerminalInput.h"
#include "platform/command_line.h"

namespace {

constexpr int kExitFinished = 0;
constexpr int kExitNotFinished = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv)
{
    using namespace qfdl;
    platform::prepare_console();
    const qfdl::ParsedCommandLine parsed = ParseCommandLine(platform::program_arguments(argc, argv));
    if (!parsed.error.empty()) {
        std::cerr << "qfdl-cli: " << parsed.error << '\n' << kConsoleUsage;
        return kExitUsage;
    }
    const ConsoleOptions& options = parsed.options;
    if (options.help) {
        std::cout << kConsoleUsage;
        return kExitFinished;
    }

    ConsoleSettings settings;
    settings.applicationName = std::filesystem::path(argc > 0 ? argv[0] : "qfdl-cli").stem().string();
    settings.finishWhenDone = options.finishWhenDone;
    settings.launchOnFinish = !options.noLaunch;
    settings.liveStatus = isatty(STDOUT_FILENO) == 1;
    if (options.folder) {
        std::string error;
        settings.folder = PrepareDownloadFolder(*options.folder, error);
        if (!settings.folder) {
            std::cerr << "qfdl-cli: " << error << '\n';
            return kExitUsage;
        }
    }

    HostSetup setup = HostSetup::BuiltIn(download, options.engineOptions);
    if (options.sourceUrl)
        setup.sourceUrl = *options.sourceUrl;
    setup.launchOnFinish = settings.launchOnFinish;

    ConsoleFrontEnd window(std::cout, std::cerr, settings, [](const std::string& application, const std::string& folder) {
        StartInstaller(application, folder, std::cerr);
    });
    TerminalInput input;
    if (!input.Start(STDIN_FILENO, [&window](ConsoleEvent event) { window.Deliver(std::move(event)); })) {
        std::cerr << "qfdl-cli: cannot read the terminal: " << std::strerror(errno) << '\n';
        return kExitNotFinished;
    }
    window.OnDialogEnded([&input] { input.Stop(); });

    DownloadApp app(std::move(setup), window);
    const HostOutcome outcome = app.Run();
    input.Stop();
    if (outcome == HostOutcome::Finished)
        return kExitFinished;
    if (!window.LastStatus().empty())
        std::cerr << window.LastStatus() << '\n';
    return kExitNotFinished;
}
