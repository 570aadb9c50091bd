/*
 * Reports the socket layer ready when start_winsock() returns code zero.
 */
#include "platform/socket_layer.h"

#include "platform/win32_text.h"

namespace qfdl::platform {

bool start_socket_layer() { return start_winsock() == 0; }

}  // namespace qfdl::platform
