#include "host/EngineThreadProc.h"

#include <new>

#include "host/HostText.h"

namespace qfdl {

int EngineThreadProc(FrontEnd* dialog, const EngineRuntime& runtime, const HostValues& values) {
    if (dialog == nullptr) return 1;
    switch (runtime.Load()) {
    case EngineRuntime::EntryState::NotRunning:
        dialog->ShowBox(kEngineUnreachableText, dialog->ApplicationName(), BoxStyle::Ok);
        return 1;
    case EngineRuntime::EntryState::CallbacksMissing:
        dialog->ShowBox(kEntryLoadFailedText, kErrorCaption, BoxStyle::IconError);
        return 1;
    case EngineRuntime::EntryState::EntryMissing:
        return 1;
    case EngineRuntime::EntryState::Ready:
        break;
    }

    std::string url;
    std::string file;
    try {
        url = values.baseUrl + "/" + values.installerName + ".torrent";
        file = values.downloadFolder + values.installerName;
    } catch (const std::bad_alloc&) {
        dialog->ShowBox(kEntryStartFailedText, dialog->ApplicationName(), BoxStyle::Ok);
        return 1;
    }

    // Whatever leaves the engine is dropped here: the dialog has already shown
    // what the engine reported, and a failure must not end the process.
    try {
        runtime.Entry()(url, file, runtime.OptionText(), runtime.PinnedInfohash());
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace qfdl
