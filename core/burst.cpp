// A burst of received frames: the route lookups of all of them started
// together, then each frame through the pipeline as if it had come alone.
//
// A frame processed alone pays its cache misses (the index nodes of its
// route lookup, the route record, the counters) one after another, and none
// of them can overlap with the next frame's. Here a warm-up reads just
// enough of every frame to find its VRF and destination, looks the routes
// up and prefetches what the frame will read, in passes over the whole
// burst, so that the misses of different frames are in flight together.
// Then each frame runs processDataPacket and finds its records in the
// cache.
//
// The warm-up writes nothing: no counter, no frame byte, no context field,
// no shared state. It only reads, every read of a frame checked against
// that frame's length, and it leaves alone what it does not understand
// (those frames simply get no head start). What a burst does is therefore
// what its frames do one after another: the same sends in the same order,
// the same counts, the same drops. A table that changes between the
// warm-up and a frame's own pass costs nothing but a wasted prefetch: the
// frame looks everything up again.

#include "core/burst.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "ip/route.h"
#include "l2/vlan.h"
#include "labels/mpls.h"
#include "tables/lpm.h"
#include "tables/retire.h"
#include "tunnels/neigh.h"

namespace zelko {

constinit thread_local route_hint routeHint __attribute__((tls_model("initial-exec"))) = {};

namespace {

// Frames warmed up together. Their records stay in the cache until their
// turn: some 64 frames times a few lines each is well within the first two
// cache levels.
constexpr int kBurstMax = 64;

// Route kinds that leave through a neighbour.
bool toNeighbour(int32_t cmd) {
    switch (cmd) {
        case 1:   // plain
        case 3:   // label
        case 4:   // two labels
        case 5:   // SRv6 encapsulation
        case 9:   // PolKA
        case 10:  // multipath PolKA
            return true;
        default:
            return false;
    }
}

inline void prefetchRead(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetchWrite(const void* p) { __builtin_prefetch(p, 1, 3); }

// The line a count into the (pack, byte) pair at `pack` of counted record
// rec lands in: the record's own while one thread counts, else this
// thread's counter area. Its place there follows from the address of a
// pooled record; any other needs the record's header, read here (the
// caller has prefetched it with the record).
inline void prefetchCount(const void* rec, const int64_t& pack) {
    if (countingThreads.load(std::memory_order_acquire) <= 1) return prefetchWrite(&pack);
    const int64_t* area = myArea;
    counter_place at;
    if (!area || !placeOf(rec, at)) return prefetchWrite(&pack);
    prefetchWrite(area + wordAt(at, rec, pack));
}

// What the warm-up learnt of one frame.
struct warm {
    vrf2rib_entry* vrf;  // VRF its IP header is routed in; null: nothing to warm up
    int v6;
    uint32_t dst[4];     // IPv4 in word 0, the rest zero
    const void* route;   // the route found for dst
};

// Finds the VRF and destination of a routed IPv4 or IPv6 frame, untagged
// or behind one 802.1Q tag, on a portvrf port or under one label that
// routes it in a VRF: what most of a router's traffic is. Everything else
// (packet-out, other ethertypes, label stacks, other port modes, malformed
// headers) is left to the frame's own pass.
void parse(const burst_frame& bf, int32_t cpu, warm& w) {
    w.vrf = nullptr;
    w.route = nullptr;
    const unsigned char* b = bf.buf;
    const int len = bf.len;
    if (!b || len < 14 || len > kMaxFrameLen || bf.port == cpu) return;
    const int end = kFrameStart + len;
    int at = kEthPos;  // the ethertype
    int32_t port = bf.port;
    uint32_t et = get16(b, at);
    if (et == 0x8100) {
        if (at + 6 > end) return;
        int32_t vlan = int32_t(get16(b, at + 2) & 0xFFF);
        auto* sub = static_cast<const vlanin_entry*>(lookupPair(vlanin_table, vlan, port));
        if (!sub) return;
        port = rd(sub->id);
        at += 4;
        et = get16(b, at);
    }
    int p = at + 2;
    const mpls_entry* vpn = nullptr;
    if (et == 0x8847) {
        // One label that ends in a VRF (a VPN's traffic at its provider
        // edge): the IP header under it is routed there.
        if (p + 4 > end) return;
        const uint32_t word = get32(b, p);
        if (!(word & 0x100)) return;
        vpn = static_cast<const mpls_entry*>(lookupWord(mpls_table, int32_t(word >> 12)));
        if (!vpn || rd(vpn->cmd) != kLabelPopRoute) return;
        const int32_t family = rd(vpn->ip);
        if (family != 4 && family != 6) return;
        et = family == 4 ? 0x0800 : 0x86DD;
        p += 4;
    }
    if (et == 0x0800) {
        if (p + 20 > end || (b[p] >> 4) != 4) return;
        w.v6 = 0;
        w.dst[0] = get32(b, p + 16);
        w.dst[1] = w.dst[2] = w.dst[3] = 0;
    } else if (et == 0x86DD) {
        if (p + 40 > end || (b[p] >> 4) != 6) return;
        w.v6 = 1;
        for (int i = 0; i < 4; i++) w.dst[i] = get32(b, p + 24 + 4 * i);
    } else {
        return;
    }
    int32_t vrf;
    if (vpn) {
        vrf = rd(vpn->vrf);
    } else {
        auto* pe = static_cast<const port2vrf_entry*>(lookupWord(port2vrf_table, port));
        if (!pe || rd(pe->cmd) != 1) return;
        vrf = rd(pe->vrf);
    }
    w.vrf = static_cast<vrf2rib_entry*>(lookupWord(w.v6 ? vrf2rib6_table : vrf2rib4_table, vrf));
}

// Looks the destination up and asks for the route record: the line with
// its kind, counters and next hop (IPv6: and the labels on the next), and,
// when the counts go to this thread's area, the header that says where,
// unless the record is pooled (its place follows from its address).
void lookUp(warm& w) {
    if (!w.vrf) return;
    const void* r = w.v6 ? lpmLookup6(w.vrf->routes, w.dst) : lpmLookup4(w.vrf->routes, w.dst[0]);
    w.route = r;
    if (!r) return;
    prefetchRead(r);
    if (w.v6) prefetchRead(static_cast<const unsigned char*>(r) + 64);
    if (countingThreads.load(std::memory_order_relaxed) > 1 && !pooled(r)) prefetchRead(headOf(r));
}

// With the route record arriving: its counters, its neighbour, the
// neighbour's counters and, for a plain route, the port whose egress
// features the frame passes.
template <class R>
void followRoute(const R& r) {
    prefetchCount(&r, r.pack);
    const int32_t cmd = rd(r.cmd);
    if (!toNeighbour(cmd)) return;
    if (cmd != 1 && cmd != 3 && cmd != 4) prefetchRead(&r.target[3]);
    auto* n = static_cast<const neigh_entry*>(lookupWord(neigh_table, rd(r.nexthop)));
    if (!n) return;
    prefetchCount(n, n->pack);
    if (cmd != 1) return;
    if (const void* out = lookupWord(port2vrf_table, rd(n->aclport))) prefetchRead(out);
}

void warmUp(const burst_frame* frames, int n, warm* w) {
    const int32_t cpu = rd(cpuPort);
    // One pass per dependent step, each over the whole burst: the loads of
    // one step for different frames do not wait for each other.
    for (int i = 0; i < n; i++) parse(frames[i], cpu, w[i]);
    for (int i = 0; i < n; i++) lookUp(w[i]);
    for (int i = 0; i < n; i++) {
        if (!w[i].route) continue;
        if (w[i].v6) followRoute(*static_cast<const route6_entry*>(w[i].route));
        else followRoute(*static_cast<const route4_entry*>(w[i].route));
    }
}

}  // namespace

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void processDataBurst(packet_context* ctx, burst_frame* frames, int n) {
    if (!ctx || !frames || n <= 0) return;
    // One mark for the whole burst: the records the warm-up found stay
    // readable until the last frame has run (each frame's own mark nests
    // inside it).
    FrameGuard held;
    unsigned char* ownBuf = ctx->bufs[4];
    void* ownHnd = ctx->bufHnds[4];
    warm w[kBurstMax];
    for (int first = 0; first < n; first += kBurstMax) {
        const int m = n - first < kBurstMax ? n - first : kBurstMax;
        burst_frame* fr = frames + first;
        // A frame alone has no other frame's misses to overlap with: it
        // goes its own way at once.
        if (m > 1) warmUp(fr, m, w);
        else w[0].vrf = nullptr;
        for (int i = 0; i < m; i++) {
            ctx->bufs[4] = fr[i].buf;
            ctx->bufHnds[4] = fr[i].hnd;
            ctx->stat = fr[i].stat;
            if (w[i].vrf) {
                routeHint.vrf = w[i].vrf;
                routeHint.route = w[i].route;
                for (int k = 0; k < 4; k++) routeHint.dst[k] = w[i].dst[k];
            }
            processDataPacket(ctx, fr[i].len, fr[i].port);
            routeHint.vrf = nullptr;
            fr[i].buf = ctx->bufs[4];
            fr[i].hnd = ctx->bufs[4] ? ctx->bufHnds[4] : nullptr;
            // As the host does after every frame; most frames take no spare.
            if (!ctx->bufs[0] || !ctx->bufs[1] || !ctx->bufs[2] || !ctx->bufs[3]) refillContext(ctx);
        }
    }
    ctx->bufs[4] = ownBuf;
    ctx->bufHnds[4] = ownHnd;
}
