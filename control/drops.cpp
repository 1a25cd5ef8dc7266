/*
 * Reports drop counts per port and reason, as console columns or as a text block for the counter
 * thread. Both forms skip a pair whose packet and byte counts are zero. The block grows in
 * portStatsBuf through addLine, its length kept in a local until the closing line is in place.
 */
#include "control/drops.h"

#include <atomic>
#include <cstring>

#include "core/drops.h"

namespace zelko {

void showDrops(FILE* out) {
    std::fprintf(out, "%10s %-24s %10s %10s\n", "port", "reason", "packets", "bytes");
    int ports = dataPortCount();
    for (int port = 0; port < ports; port++)
        for (int r = 0; r < kReasons; r++) {
            drop_count c = dropCount(port, reason(r));
            if (c.pack || c.byte)
                std::fprintf(out, "%10i %-24s %10li %10li\n", port, reasonName(reason(r)), long(c.pack),
                             long(c.byte));
        }
}

namespace {

// Appends one line if it fits with room for the end line.
void addLine(int32_t& len, const char* text, int n) {
    // The closing line is copied without a check and relies on this room: "drops_end 2147483647"
    // with CR, LF and NUL takes 23 bytes.
    constexpr int kEndRoom = 64;
    if (n < 0 || len + n > ZELKO_STATS_BUF - kEndRoom) return;
    std::memcpy(portStatsBuf + len, text, size_t(n));
    len += n;
    portStatsBuf[len] = '\0';
}

void portLines(int32_t& len, int port) {
    char line[128];
    for (int r = 0; r < kReasons; r++) {
        drop_count c = dropCount(port, reason(r));
        if (!c.pack && !c.byte) continue;
        int n = std::snprintf(line, sizeof line, "drops_txt %i %s %li %li\r\n", port, reasonName(reason(r)),
                              long(c.pack), long(c.byte));
        addLine(len, line, n);
    }
}

}  // namespace

void cmd_drops(cmd_args& a) {
    int port = a.num(1);
    // Returns before portStatsLen is cleared, so a reply still waiting stays as it was.
    if (port >= 0 && !validPort(port)) return;
    if (port < 0) port = -1;
    // Built privately and published last, so the counter thread never sends
    // a half-built reply.
    std::atomic_ref<int32_t>(portStatsLen).store(0, std::memory_order_relaxed);
    char line[64];
    int32_t len = 0;
    portStatsBuf[0] = '\0';
    addLine(len, line, std::snprintf(line, sizeof line, "drops_beg %i\r\n", port));
    if (port >= 0) {
        portLines(len, port);
    } else {
        int ports = dataPortCount();
        for (int p = 0; p < ports; p++) portLines(len, p);
    }
    int n = std::snprintf(line, sizeof line, "drops_end %i\r\n", port);
    std::memcpy(portStatsBuf + len, line, size_t(n) + 1);
    len += n;
    // Release order makes the finished text visible to a thread that loads this length with
    // acquire order.
    std::atomic_ref<int32_t>(portStatsLen).store(len, std::memory_order_release);
}

}  // namespace zelko
