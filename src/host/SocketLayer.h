#pragma once
// Makes the process ready for the engine's sockets, once, before the engine
// starts. Returns false when the platform's socket layer cannot be started.

namespace qfdl {

bool StartSocketLayer();

}  // namespace qfdl
