// The IPv6 stage: the IPv4 stage's steps over the IPv6 header, plus the
// SRv6 local SIDs that route the inner packet again in another VRF.
#include "core/port.h"
#include "ip/forward.h"
#include "tables/lpm.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

route6_entry* lpm6(vrf2rib_entry& vrf, const uint32_t addr[4]) {
    return static_cast<route6_entry*>(lpmLookup6(vrf.routes, addr));
}

}  // namespace

bool header6(frame& f, int p, ip_packet& ip) {
    if (!f.has(p, 40)) return false;
    const int payload = int(get16(f.buf, p + 4));
    if (p + 40 + payload - kFrameStart > f.frameLen) return false;
    f.frameLen = p + 40 + payload - kFrameStart;
    ip.v6 = 1;
    ip.p = p;
    ip.ipLen = 40 + payload;
    return true;
}

bool parse6(frame& f, ip_packet& ip) {
    const unsigned char* b = f.buf;
    const int p = ip.p;
    uint32_t first = get32(b, p);
    ip.tos = int((first >> 20) & 0xFF);
    ip.flow = int(first & 0xFFFFF);
    for (int i = 0; i < 4; i++) {
        ip.src[i] = get32(b, p + 8 + 4 * i);
        ip.dst[i] = get32(b, p + 24 + 4 * i);
    }
    int next = b[p + 6];
    if (next == 44) {
        if (!f.has(p + 40, 8)) return false;
        ip.frag = true;
        ip.q = p + 48;
        ip.proto = b[p + 40];
        ip.l4 = (get16(b, p + 42) >> 3) == 0;
    } else {
        ip.frag = false;
        ip.q = p + 40;
        ip.proto = next;
        ip.l4 = true;
    }
    ip.sport = ip.dport = 0;
    uint32_t h = uint32_t(ip.proto);
    for (int i = 0; i < 4; i++) h ^= ip.src[i] ^ ip.dst[i];
    hashPorts(f, ip, h);
    return true;
}

ip_step ipv6_pass(frame& f, int vrfId, int pos) {
    const int p = pos;
    vrf2rib_entry* vrf = findVrf(vrf2rib6_table, vrfId);
    if (!vrf || !f.portEntry || !f.has(p, 40)) return finish(drop(p));
    unsigned char* b = f.buf;
    if ((b[p] >> 4) != 6) return finish(drop(p));
    ip_packet ip{};
    if (!header6(f, p, ip)) return finish(drop(p));

    port2vrf_entry& in = *f.portEntry;
    int32_t pmtud = rd(in.pmtud6in);
    if (pmtud > 0 && ip.ipLen > pmtud) return finish(puntLimited());

    if (!parse6(f, ip)) return finish(drop(p));
    int32_t mss = rd(in.tcpmss6in);
    if (ip.proto == 6 && mss > 0) clampSyn(f, ip, mss);

    int32_t verify = rd(in.verify6);
    if (verify > 0) {
        verdict v;
        if (!verifySource(f, lpm6(*vrf, ip.src), verify, p, v)) return finish(v);
    }

    // Ingress access lists, inspection, QoS, flowspec and NAT act here once
    // their rule tables exist; without a table a service lets the packet by.

    const int hops = b[p + 7];
    if (hops < 3) return finish(puntLimited());
    int32_t set = rd(in.ttlset6in);
    ip.ttl = set > 0 ? (set & 0xFF) : hops - 1;
    put8(b, p + 7, uint32_t(ip.ttl));

    if (!sampleCopy(f, *vrf, ip)) return finish(drop(p));

    // Policy routing acts here once its rule table exists.

    if (ip.proto == 0) return finish(punt());

    count(vrf->pack, vrf->byte, f.frameLen);
    route6_entry* r = lpm6(*vrf, ip.dst);
    if (!r) return finish(puntLimited());
    count(r->pack, r->byte, f.frameLen);
    route_view rv = viewRoute(*r);
    switch (rv.cmd) {
        case kRouteLocal:
            return finish(deliverLocal(f, *vrf, ip));
        case kRouteSid4:
        case kRouteSid6:
            // The next header is not checked: the inner stage checks the
            // version it finds and drops what does not fit.
            return {done(), true, rv.cmd == kRouteSid6, int32_t(rv.target[0]), ip.q};
        default:
            return finish(routeAction(f, rv, ip));
    }
}

}  // namespace zelko
