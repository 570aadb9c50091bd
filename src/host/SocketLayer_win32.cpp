#include "host/SocketLayer.h"

#include <winsock2.h>

namespace qfdl {

// Windows Sockets 1.1, exactly: a layer that cannot give that version is
// treated as missing.
bool StartSocketLayer()
{
    WSADATA data{};
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return false;
    if (data.wVersion != MAKEWORD(1, 1)) {
        WSACleanup();
        return false;
    }
    return true;
}

}  // namespace qfdl
