// IP forwarding shared by both families: the stage driver, the route actions
// (neighbour with its egress features, label, SRv6 and PolKA pushes), local
// delivery and the sampled copy.
#include "ip/forward.h"

#include <cstring>

#include "core/context.h"
#include "ip/pass.h"
#include "ip/services.h"
#include "tables/table.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

// MPLS label stack entry: label, traffic class 0, bottom-of-stack bit, TTL.
void putLabel(unsigned char* buf, int pos, int32_t label, int bottom, int ttl) {
    put32(buf, pos, (uint32_t(label) << 12) | (uint32_t(bottom) << 8) | uint32_t(ttl & 0xFF));
}

// TTL byte of pushed label and PolKA headers: 255 when the port hides the
// IP TTL, else the packet's own.
int pushTtl(const frame& f, const ip_packet& ip) {
    int32_t hide = ip.v6 ? rd(f.portEntry->mplsttl6) : rd(f.portEntry->mplsttl4);
    return (hide | ip.ttl) & 0xFF;
}

}  // namespace

verdict forwardPlain(frame& f, int32_t id, ip_packet& ip) { return ippass::plain(f, id, ip); }

// An SRv6 local SID hands back the inner packet; routing it again spends a
// pass of the frame's budget.
verdict routeInner(frame& f, const ip_step& first) {
    ip_step s = first;
    for (;;) {
        if (!spendPass(f)) return drop(s.pos, reason::pass_budget);
        s = s.v6 ? ipv6_pass(f, s.vrf, s.pos) : ipv4_pass(f, s.vrf, s.pos);
        if (!s.again) return s.v;
    }
}

verdict routeAction(frame& f, const route_view& r, ip_packet& ip) {
    const int p = ip.p;
    unsigned char* b = f.buf;
    switch (r.cmd) {
        case kRouteNeigh:
            return ippass::plain(f, r.nexthop, ip);
        case kRouteLabel: {
            if (p < 6) return drop(p, reason::no_headroom);
            putLabel(b, p - 4, r.label1, 1, pushTtl(f, ip));
            f.ethPos = p - 6;
            return toNeigh(f, r.nexthop, 0x8847);
        }
        case kRouteVpn: {
            if (p < 10) return drop(p, reason::no_headroom);
            int ttl = pushTtl(f, ip);
            putLabel(b, p - 4, r.label2, 1, ttl);
            putLabel(b, p - 8, r.label1, 0, ttl);
            f.ethPos = p - 10;
            return toNeigh(f, r.nexthop, 0x8847);
        }
        case kRouteSrv6: {
            int payload = f.end() - p;
            // The outer payload length has 16 bits; a larger inner packet
            // cannot be described and would leave with a false length.
            if (p < 42) return drop(p, reason::no_headroom);
            if (payload > 0xFFFF) return drop(p, reason::too_big);
            int h = p - 40;
            put32(b, h, 0x60000000);
            put16(b, h + 4, uint32_t(payload));
            put8(b, h + 6, ip.v6 ? 41 : 4);
            put8(b, h + 7, 255);
            for (int i = 0; i < 4; i++) {
                put32(b, h + 8 + 4 * i, r.target[i]);
                put32(b, h + 24 + 4 * i, r.target[i]);
            }
            f.ethPos = h - 2;
            return toNeigh(f, r.nexthop, 0x86DD);
        }
        case kRoutePolka:
        case kRouteMpolka: {
            if (p < 22) return drop(p, reason::no_headroom);
            int h = p - 20;
            put8(b, h, r.cmd == kRoutePolka ? 0 : 1);
            put8(b, h + 1, uint32_t(pushTtl(f, ip)));
            put16(b, h + 2, ipEthertype(ip));
            for (int i = 0; i < 4; i++) put32(b, h + 4 + 4 * i, r.target[i]);
            f.ethPos = h - 2;
            return toNeigh(f, r.nexthop, 0x8842);
        }
        case kRouteDrop:
            return drop(p, reason::drop_route);
        default:
            // Unknown kinds, and the SIDs in a table that cannot hold them.
            return drop(p, reason::route_kind);
    }
}

verdict bridgeSid(frame& f, int32_t bridge, const ip_packet& ip) {
    const int q = ip.q;
    if (!f.has(q, 14)) return drop(q, reason::truncated);
    if (!spendPass(f)) return drop(q, reason::pass_budget);
    std::memcpy(f.ctx->macs, f.buf + q, 12);
    f.ethPos = q + 12;
    f.curEthertype = int32_t(get16(f.buf, f.ethPos));
    return bridge_stage(f, bridge, f.buf + q);
}

verdict deliverLocal(frame& f, vrf2rib_entry& vrf, const ip_packet& ip) {
    // The services may rewrite what they deliver; the packet's description
    // stays the caller's.
    ip_packet pk = ip;
    verdict v = svc_tunnel(f, vrf, pk);
    if (v.what() != next::proceed) return v;
    if ((v = svc_mcast(f, vrf, pk)).what() != next::proceed) return v;
    if (!hasRules(vrf.coppacl)) return punt();
    if (pk.frag) return puntLimited();
    return svc_copp(f, vrf, pk);
}

bool sampleEvery(frame& f, vrf2rib_entry& vrf, const ip_packet& ip, int32_t rate) {
    if (ownCount(&vrf, vrf.pack) % rate != 0) return true;
    packet_context& ctx = *f.ctx;
    if (!readySpare(ctx)) return false;
    int32_t cpu = rd(cpuPort);
    if (cpu < 0 || cpu >= rd(dataPorts)) return true;
    // Header of a sampled copy: port with bit 31, the received MACs, the
    // ethertype; then the IP packet as routed so far.
    const int len = f.end() - ip.p;
    int at = kFrameStart - 18;
    if (at > ZELKO_BUF_SIZE - 18 - len) at = ZELKO_BUF_SIZE - 18 - len;
    unsigned char* c = ctx.bufs[3];
    put32(c, at, uint32_t(f.curPort) | 0x80000000u);
    std::memcpy(c + at + 4, f.buf + kFrameStart, 12);
    put16(c, at + 16, ipEthertype(ip));
    std::memcpy(c + at + 18, f.buf + ip.p, size_t(len));
    sendFrame(ctx, 3, at, len + 18, cpu);
    return true;
}


}  // namespace zelko
