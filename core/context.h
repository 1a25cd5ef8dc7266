// The per-thread packet context: buffer stack, nested work and sending.
//
// A context owns five packet buffers: bufs[4] holds the current frame (from
// position 512, after the headroom), bufs[0..3] are spares. Nested work (a
// mirrored, flooded or punted copy, a frame that re-enters the pipeline) runs
// in a shifted context whose current buffer is the outer bufs[3], so the outer
// frame stays intact. Nesting goes at most three deep, while spares last.
#pragma once

#include <utility>

#include "core/util.h"

namespace zelko {

// Gets one packet buffer of `size` bytes from the host into (buf, hnd).
// False when the host has none; the slot is then left as it was.
inline bool obtain(packet_context& ctx, unsigned char*& buf, void*& hnd, int size) {
    void* h = nullptr;
    unsigned char* b = nullptr;
    if (allocPack(&h, &b, size, ctx.scar) != 0 || !b) return false;
    buf = b;
    hnd = h;
    return true;
}

// Makes sure bufs[3] can take a frame while bufs[2] is kept for a deeper
// level. A punt that needs no nested processing is built in bufs[3] after
// this succeeds.
inline bool readySpare(packet_context& ctx) {
    if (!ctx.bufs[2]) return false;
    if (!ctx.bufs[3] && !obtain(ctx, ctx.bufs[3], ctx.bufHnds[3], ZELKO_BUF_SIZE)) return false;
    return true;
}

// Hands the frame at [pos, pos + len) of buffer slot `slot` to the host for
// `port`, counted in the port's tx pair. The host may take the buffer: the
// slot is then empty. A frame for a port the host does not have, or one that
// does not lie inside the buffer, is discarded silently.
inline bool sendFrame(packet_context& ctx, int slot, int pos, int len, int port) {
    if (port < 0 || port >= rd(dataPorts) || port >= ZELKO_MAX_PORTS) return false;
    if (slot < 0 || slot > 4 || !ctx.bufs[slot]) return false;
    if (pos < 0 || len < 0 || pos > ZELKO_BUF_SIZE - len) return false;
    iface_stat* st = acquire(ifaceStat[port]);
    if (st) count(st, st->tx, len);
    if (sendPack(ctx.bufHnds[slot], ctx.bufs[slot] + pos, len, port) != 0) {
        ctx.bufs[slot] = nullptr;
        ctx.bufHnds[slot] = nullptr;
    }
    return true;
}

// Runs f(inner) on a context shifted over `outer` and always unshifts after,
// so buffers the nested work sent or obtained are seen by the outer context.
// False (and f not run) when there is no spare buffer for the nested level.
// The nested work must not refill the inner context: its bufs[0] is dropped.
template <class F>
inline bool nested(packet_context& outer, F&& f) {
    packet_context inner{};
    if (shiftContext(&inner, &outer) != 0) return false;
    std::forward<F>(f)(inner);
    unshiftContext(&inner, &outer);
    return true;
}

}  // namespace zelko
