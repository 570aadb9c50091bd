#include "platform/socket_layer.h"

#include <csignal>

namespace qfdl::platform {

// A write to a socket its peer has closed must fail with EPIPE, not end the
// process with SIGPIPE.
bool start_socket_layer() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace qfdl::platform
