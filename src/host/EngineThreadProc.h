#pragma once
// The worker thread's body: calls the engine's entry once and returns when the
// engine has stopped. Start-up problems are shown in boxes owned by `dialog`;
// the engine's own outcome reaches the dialog only through C_debug.

#include "host/EngineRuntime.h"
#include "host/FrontEnd.h"
#include "host/HostValues.h"

namespace qfdl {

// 0 when the entry returned normally, 1 in every other case. `values`' texts
// must be set before the thread starts.
int EngineThreadProc(FrontEnd* dialog, const EngineRuntime& runtime, const HostValues& values);

}  // namespace qfdl
