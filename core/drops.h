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

// [port][reason]; ports beyond the counter records are not counted. Counted
// like every record counter: in place while one thread counts, else in the
// counting thread's area (the run at dropWords).
extern drop_count dropCounts[ZELKO_MAX_PORTS][kReasons];
extern const size_t dropWords;

inline void countDrop(int port, reason why, int len) {
    if (port < 0 || port >= ZELKO_MAX_PORTS) return;
    drop_count& c = dropCounts[port][int(why)];
    countRun(dropWords, (size_t(port) * kReasons + size_t(why)) * 2, c.pack, c.byte, len);
}

inline drop_count dropCount(int port, reason why) {
    if (port < 0 || port >= ZELKO_MAX_PORTS) return {0, 0};
    const drop_count& c = dropCounts[port][int(why)];
    size_t w = dropWords + (size_t(port) * kReasons + size_t(why)) * 2;
    return {rd(c.pack) + areaSum(w), rd(c.byte) + areaSum(w + 1)};
}

// Clears every drop counter (tests and the table reset).
void clearDrops();

}  // namespace zelko
