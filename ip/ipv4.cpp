// The IPv4 stage: header checks and trim, path MTU, parse, source
// verification, the TTL, sampling, and the route lookup.
#include "core/port.h"
#include "ip/forward.h"
#include "tables/lpm.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

route4_entry* lpm4(vrf2rib_entry& vrf, uint32_t addr) {
    return static_cast<route4_entry*>(lpmLookup4(vrf.routes, addr));
}

}  // namespace

bool header4(frame& f, int p, ip_packet& ip) {
    if (!f.has(p, 20)) return false;
    const unsigned char* b = f.buf;
    const int hlen = (b[p] & 0x0F) * 4;
    const int total = int(get16(b, p + 2));
    // The datagram must hold its own header and fit in the frame; what
    // follows it (Ethernet padding) is cut off.
    if (hlen < 20 || total < hlen || p + total - kFrameStart > f.frameLen) return false;
    f.frameLen = p + total - kFrameStart;
    ip.v6 = 0;
    ip.p = p;
    ip.q = p + hlen;
    ip.ipLen = total;
    return true;
}

void parse4(frame& f, ip_packet& ip) {
    const unsigned char* b = f.buf;
    const int p = ip.p;
    ip.tos = int(b[p + 1]);
    uint32_t fragWord = get16(b, p + 6);
    ip.frag = (fragWord & 0x2000) || (fragWord & 0x1FFF);
    ip.l4 = (fragWord & 0x1FFF) == 0;
    ip.proto = int(b[p + 9]);
    ip.src[0] = get32(b, p + 12);
    ip.dst[0] = get32(b, p + 16);
    ip.flow = 0;
    ip.sport = ip.dport = 0;
    uint32_t h = ip.src[0] ^ ip.dst[0] ^ uint32_t(ip.proto);
    hashPorts(f, ip, h);
}

ip_step ipv4_pass(frame& f, int vrfId, int pos) {
    const int p = pos;
    vrf2rib_entry* vrf = findVrf(vrf2rib4_table, vrfId);
    if (!vrf || !f.portEntry || !f.has(p, 20)) return finish(drop(p));
    unsigned char* b = f.buf;
    if ((b[p] >> 4) != 4) return finish(drop(p));
    ip_packet ip{};
    if (!header4(f, p, ip)) return finish(drop(p));

    port2vrf_entry& in = *f.portEntry;
    int32_t pmtud = rd(in.pmtud4in);
    if (pmtud > 0 && ip.ipLen > pmtud) return finish(puntLimited());

    parse4(f, ip);
    int32_t mss = rd(in.tcpmss4in);
    if (ip.proto == 6 && mss > 0) clampSyn(f, ip, mss);

    int32_t verify = rd(in.verify4);
    if (verify > 0) {
        verdict v;
        if (!verifySource(f, lpm4(*vrf, ip.src[0]), verify, p, v)) return finish(v);
    }

    // Ingress access lists, inspection, QoS, flowspec and NAT act here once
    // their rule tables exist; without a table a service lets the packet by.

    const int ttl = b[p + 8];
    if (ttl < 3) return finish(puntLimited());
    int32_t set = rd(in.ttlset4in);
    ip.ttl = set > 0 ? (set & 0xFF) : ttl - 1;
    setTtl4(b, p, ip.ttl);

    if (!sampleCopy(f, *vrf, ip)) return finish(drop(p));

    // Policy routing acts here once its rule table exists.

    if (ip.proto == 46) return finish(punt());

    count(vrf->pack, vrf->byte, f.frameLen);
    route4_entry* r = lpm4(*vrf, ip.dst[0]);
    if (!r) return finish(puntLimited());
    count(r->pack, r->byte, f.frameLen);
    route_view rv = viewRoute(*r);
    if (rv.cmd == kRouteLocal) return finish(deliverLocal(f, *vrf, ip));
    return finish(routeAction(f, rv, ip));
}

}  // namespace zelko
