// Library entry points that the forwarding core is still gaining. Declared
// weak so the host links and runs against a library without them: start-up
// warns, frames are dropped, and the missing thread is not started.
// Goes away once every entry point is in the library.
#pragma once

#include "zelko/zelko.h"

extern "C" {
__attribute__((weak)) void processDataPacket(packet_context* ctx, int frameLen, int port);
__attribute__((weak)) void processDataBurst(packet_context* ctx, burst_frame* frames, int n);
__attribute__((weak)) void doStatLoop(void);
__attribute__((weak)) void doMainLoop(void);
}
