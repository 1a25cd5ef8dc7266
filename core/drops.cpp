/*
 * Keeps drop totals in two places, the shared array and a reserved run of counter words. dropCount
 * adds both, so a clear must zero both or old counts would still show.
 */
#include "core/drops.h"

#include <cstring>

namespace zelko {

drop_count dropCounts[ZELKO_MAX_PORTS][kReasons];
const size_t dropWords = reserveCounterWords(size_t(ZELKO_MAX_PORTS) * kReasons * 2);

void clearDrops() {
    for (auto& port : dropCounts)
        for (auto& c : port) {
            wr(c.pack, 0);
            wr(c.byte, 0);
        }
    clearCounterWords(dropWords, size_t(ZELKO_MAX_PORTS) * kReasons * 2);
}

const char* reasonName(reason r) {
    static constexpr const char* names[] = {
#define ZELKO_REASON_NAME(id, text) text,
        ZELKO_DROP_REASONS(ZELKO_REASON_NAME)
#undef ZELKO_REASON_NAME
    };
    // An out-of-range value must not index the table.
    int i = int(r);
    return i >= 0 && i < kReasons ? names[i] : "unknown";
}

}  // namespace zelko
