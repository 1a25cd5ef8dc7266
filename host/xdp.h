// xdp ports: AF_XDP sockets on a Linux interface, the packet threads'
// buffers registered as the sockets' memory so a received frame lands where
// the library reads it.
#pragma once

#include <string>

#include "host/ports.h"

namespace zhost {

// Checks that the interface exists and notes its queues; the sockets are
// made per packet thread by addXdpThread. On failure returns false with the
// reason in err.
bool openXdp(Port& p, int queues, std::string& err);

}  // namespace zhost
