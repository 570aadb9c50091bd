#pragma once
// Makes the process ready for sockets, once, before the engine opens any:
// Winsock 2.2 on Windows (the version the socket twins use, started only
// here and by them, never twice), SIGPIPE ignored elsewhere.

namespace qfdl::platform {

// False when the system's socket layer cannot be started.
bool start_socket_layer();

}  // namespace qfdl::platform
