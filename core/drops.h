// Drop counters by receiving port and reason, beside the port's `drop` pair
// (which counts the same frames and bytes). Written by the packet threads
// with the plain load-add-store of every counter, read by the console and
// the "drops" reply.
#pragma once

#include <cstdint>

#include "core/reasons.h"
#include "core/util.h"

namespace zelko {

struct drop_count {
    int64_t pack;
    int64_t byte;
};

// [port][reason]; ports beyond the counter records are not counted.
extern drop_count dropCounts[ZELKO_MAX_PORTS][kReasons];

inline void countDrop(int port, reason why, int len) {
    if (port < 0 || port >= ZELKO_MAX_PORTS) return;
    drop_count& c = dropCounts[port][int(why)];
    bump(c.pack, 1);
    bump(c.byte, len);
}

inline drop_count dropCount(int port, reason why) {
    if (port < 0 || port >= ZELKO_MAX_PORTS) return {0, 0};
    const drop_count& c = dropCounts[port][int(why)];
    return {rd(c.pack), rd(c.byte)};
}

// Clears every drop counter (tests and the table reset).
void clearDrops();

}  // namespace zelko
