#include "host/DownloadApp.h"

#include "host/DownloadDialog.h"
#include "host/EngineOptions.h"
#include "host/HostCallbacks.h"
#include "host/HostText.h"
#include "host/HostValues.h"
#include "host/MainWindow.h"
#include "host/SourceUrl.h"
#include "platform/socket_layer.h"

namespace qfdl {

HostSetup HostSetup::BuiltIn(DownloadEntry entry, const std::vector<std::string>& engineOptions) {
    HostSetup setup;
    setup.sourceUrl = QFDL_SOURCE_URL;
    setup.windowTitle = QFDL_WINDOW_TITLE;
    setup.entry = std::move(entry);
    setup.optionText = EngineOptionText(QFDL_ENGINE_OPTIONS, engineOptions);
    setup.pinnedInfohash = QFDL_INFOHASH;
    setup.trust = InstallerTrust::System(QFDL_SIGNER);
    setup.startSocketLayer = platform::start_socket_layer;
    return setup;
}

HostOutcome DownloadApp::Run() {
    if (!setup_.startSocketLayer || !setup_.startSocketLayer()) {
        window_.ShowBox(IDS_SOCKET_INIT_FAILED, window_.ApplicationName(), BoxStyle::Ok);
        return HostOutcome::SocketLayerFailed;
    }

    HostValues values;
    values.sourceUrl = setup_.sourceUrl;
    SourceSplit split = SplitSourceUrl(setup_.sourceUrl);
    values.baseUrl = std::move(split.baseUrl);
    values.installerName = std::move(split.installerName);

    MainWindow mainWindow;
    HostCallbacks callbacks(values, mainWindow);
    EngineRuntime runtime(setup_.entry, setup_.optionText, setup_.pinnedInfohash);
    runtime.Start(callbacks);

    DownloadDialog dialog(values, runtime, window_, setup_.windowTitle, setup_.launchOnFinish, setup_.trust);
    mainWindow.Set(window_);
    window_.RunModal(dialog);
    mainWindow.Clear();

    // The dialog may end without stopping the engine (Escape, or its bounded
    // wait ran out); the engine must never be stopped under its worker, so ask
    // it to stop and wait for as long as that takes.
    values.cancelRequested.set();
    if (dialog.WorkerStarted()) window_.WaitForWorker(std::nullopt);
    runtime.Stop();
    if (dialog.LaunchRefused()) return HostOutcome::InstallerRefused;
    return dialog.FinishActionTaken() ? HostOutcome::Finished : HostOutcome::EndedWithoutFinish;
}

}  // namespace qfdl
