// A datagram socket on 127.0.0.1 connected to itself, non-blocking and not
// inherited: a byte sent to it makes it readable (WSAPoll and select() wait
// on sockets only). INVALID_SOCKET when the system refused.
#pragma once

#include <winsock2.h>

namespace rtk::os {

SOCKET openLoopbackWakeSocket();

}  // namespace rtk::os
