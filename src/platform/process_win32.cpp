/*
 * Gives the process id that Windows reports, converted to long.
 */
#include "platform/process.h"

#include <windows.h>

namespace qfdl::platform {

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace qfdl::platform
