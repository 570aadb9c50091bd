#pragma once
// The running process's identity, for texts that must differ between runs.

namespace qfdl::platform {

// The process id; 1 where the platform has none.
long process_id();

}  // namespace qfdl::platform
