#pragma once
// The host's start routine: socket layer, the values derived from the source
// URL, the engine with the host's callbacks registered, the dialog, and the
// engine's stop once its worker thread has ended.

#include <functional>
#include <string>
#include <vector>

#include "host/EngineRuntime.h"
#include "host/FrontEnd.h"
#include "host/InstallerTrust.h"

namespace qfdl {

struct HostSetup {
    std::string sourceUrl;    // the installer's published URL (string 104)
    std::string windowTitle;  // string 105
    DownloadEntry entry;      // the engine's download()
    std::string optionText;   // handed to the entry; empty adds nothing
    // The publisher's metainfo (QFDL_INFOHASH, 40 lower-case hex digits):
    // any other is refused before a file is written. Empty takes any.
    std::string pinnedInfohash;
    bool launchOnFinish = true;
    InstallerTrust trust;  // checks nothing unless set
    // Brings up the platform's socket layer; false when it cannot.
    std::function<bool()> startSocketLayer;

    // The build's own strings, engine options, pin and signer, and the
    // platform's socket layer and installer checks around `entry`; `engineOptions` (the command line's) override the
    // build's options.
    static HostSetup BuiltIn(DownloadEntry entry, const std::vector<std::string>& engineOptions = {});
};

enum class HostOutcome { SocketLayerFailed, EndedWithoutFinish, Finished, InstallerRefused };

class DownloadApp {
public:
    DownloadApp(HostSetup setup, FrontEnd& window) : setup_(std::move(setup)), window_(window) {}

    // Runs the whole program once. Returns only after the engine has stopped.
    HostOutcome Run();

private:
    HostSetup setup_;
    FrontEnd& window_;
};

}  // namespace qfdl
