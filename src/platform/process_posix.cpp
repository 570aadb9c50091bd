/*
 * Gives the process id that getpid reports, widened to long.
 */
#include "platform/process.h"

#include <unistd.h>

namespace qfdl::platform {

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace qfdl::platform
