// IPv4 and IPv6 forwarding: what the two stages share.
//
// A stage parses the header into an ip_packet, runs the per-port and per-VRF
// services in their fixed order, looks the destination up by longest prefix
// and acts on the route's kind. The route actions, the egress features of a
// plain route and the sampled copy are written once here for both families.
#pragma once

#include <cstdint>

#include "core/burst.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "ip/route.h"
#include "tables/lpm.h"
#include "tables/tree.h"
#include "tunnels/neigh.h"

namespace zelko {

// What the stages know of one IP packet after parsing.
struct ip_packet {
    int v6;           // 0 IPv4, 1 IPv6
    int p;            // IP header position
    int q;            // layer-4 header position
    int ipLen;        // IPv4 total length, or 40 + IPv6 payload length
    int proto;        // IPv4 protocol; IPv6 next header (the fragment's when 44)
    bool frag;        // a fragment: MF or offset (IPv4), a fragment header (IPv6)
    bool l4;          // the layer-4 header is this fragment's: first fragment or none
    int32_t sport;    // ports, or the ICMP echo identifier twice, else 0
    int32_t dport;
    uint32_t src[4];  // IPv4 in word 0
    uint32_t dst[4];
    int tos;          // TOS or traffic class
    int flow;         // IPv6 flow label; 0 for IPv4
    int ttl;          // TTL or hop limit as it leaves the ingress handling
};

// One pass of a stage either ends in a verdict or asks for the inner packet
// of an SRv6 local SID to be routed again; the driver loops on that instead
// of recursing, and each pass moves at least one IPv6 header into the frame.
struct ip_step {
    verdict v;
    bool again;
    int v6;   // family of the inner packet
    int vrf;  // VRF it is routed in
    int pos;  // its header position
};

[[gnu::always_inline]] inline ip_step finish(verdict v) { return {v, false, 0, 0, 0}; }

[[gnu::always_inline]] inline uint32_t ipEthertype(const ip_packet& ip) { return ip.v6 ? 0x86DD : 0x0800; }

// Ports of TCP and UDP, the ICMP echo identifier as both ports, read where
// the frame holds them (0 otherwise); folds them with the address hash h into
// the frame's flow hash.
[[gnu::always_inline]] inline void hashPorts(frame& f, ip_packet& ip, uint32_t h) {
    const unsigned char* b = f.buf;
    const int q = ip.q;
    switch (ip.proto) {
        case 6:
        case 17:
            if (f.has(q, 4)) {
                ip.sport = int32_t(get16(b, q));
                ip.dport = int32_t(get16(b, q + 2));
            }
            h ^= uint32_t(ip.sport) ^ uint32_t(ip.dport);
            break;
        case 1:
        case 58:
            if (f.has(q + 4, 2)) ip.sport = ip.dport = int32_t(get16(b, q + 4));
            h ^= uint32_t(ip.sport) ^ uint32_t(ip.dport);
            break;
        default:
            break;
    }
    f.ctx->hash ^= h;
}

// Header checks shared by the stages and the bridged-IP filter. headerN:
// the header at p lies in the frame and the datagram fits it; the frame is
// cut to the datagram and ip gets p, ipLen (and q for IPv4). False: drop.
// The version is the caller's to check. parseN: fields, ports and the flow
// hash into ctx->hash; parse6 is false for a fragment header the datagram
// does not hold.
bool header4(frame& f, int p, ip_packet& ip);
bool header6(frame& f, int p, ip_packet& ip);
void parse4(frame& f, ip_packet& ip);
bool parse6(frame& f, ip_packet& ip);

// IP frames on a bridging port, before they are switched: header checks and
// trim, the receiving port's path-MTU limit, the flow hash and the MSS
// clamp. The frame's ethertype (0x0800 or 0x86DD) is at f.ethPos and
// f.portEntry is the receiving port's entry. proceed(): bridge the frame.
verdict bridgedIp(frame& f);

// One pass of the IP stage over the header at pos, routed in vrf
// (ip/pass.h: one template, the family from traits).
ip_step ipv4_pass(frame& f, int vrf, int pos);
ip_step ipv6_pass(frame& f, int vrf, int pos);
// Routes the inner packet of an SRv6 local SID that a pass handed back,
// and any that follow, each spending a pass of the frame's budget.
verdict routeInner(frame& f, const ip_step& s);

// Longest-prefix match of a destination or source in the VRF's routes,
// through the routes' lookup index, or the answer a burst's warm-up found
// for this VRF and address (core/burst.h).
[[gnu::always_inline]] inline route4_entry* lpm4(vrf2rib_entry& vrf, uint32_t addr) {
    const route_hint& h = routeHint;
    if (h.vrf == &vrf && h.dst[0] == addr) return static_cast<route4_entry*>(const_cast<void*>(h.route));
    return static_cast<route4_entry*>(lpmLookup4(vrf.routes, addr));
}
[[gnu::always_inline]] inline route6_entry* lpm6(vrf2rib_entry& vrf, const uint32_t addr[4]) {
    const route_hint& h = routeHint;
    if (h.vrf == &vrf && h.dst[0] == addr[0] && h.dst[1] == addr[1] && h.dst[2] == addr[2] && h.dst[3] == addr[3])
        return static_cast<route6_entry*>(const_cast<void*>(h.route));
    return static_cast<route6_entry*>(lpmLookup6(vrf.routes, addr));
}

// Route kinds.
enum : int32_t {
    kRouteNeigh = 1,
    kRouteLocal = 2,
    kRouteLabel = 3,
    kRouteVpn = 4,
    kRouteSrv6 = 5,
    kRouteSid4 = 6,
    kRouteSid6 = 7,
    kRouteSidBridge = 8,
    kRoutePolka = 9,
    kRouteMpolka = 10,
    kRouteDrop = 11,
};

// Everything a route action reads of a route record, loaded once (route4_entry
// and route6_entry differ only in the address width).
struct route_view {
    int32_t cmd;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];
};

template <class R>
[[gnu::always_inline]] inline route_view viewRoute(const R& r) {
    route_view v;
    v.cmd = rd(r.cmd);
    v.nexthop = rd(r.nexthop);
    v.label1 = rd(r.label1);
    v.label2 = rd(r.label2);
    // Only these kinds use the target words; a plain route's frame leaves
    // the record's second cache line alone (and the view's words unset).
    switch (v.cmd) {
        case kRouteSrv6:
        case kRouteSid4:
        case kRouteSid6:
        case kRouteSidBridge:
        case kRoutePolka:
        case kRouteMpolka:
            for (int i = 0; i < 4; i++) v.target[i] = rd(r.target[i]);
            break;
        default:
            for (int i = 0; i < 4; i++) v.target[i] = 0;
            break;
    }
    return v;
}

// Step 11: copies the packet to the controller when the VRF's sampler asks
// for it. False: no spare buffer for the copy, the frame itself drops.
// The check for a sampler is inline: most VRFs sample nothing.
bool sampleEvery(frame& f, vrf2rib_entry& vrf, const ip_packet& ip, int32_t rate);
inline bool sampleCopy(frame& f, vrf2rib_entry& vrf, const ip_packet& ip) {
    int32_t rate = rd(vrf.sampler);
    return rate <= 0 || sampleEvery(f, vrf, ip, rate);
}

// Acts on the route's kind for kinds 1, 3, 4, 5, 9, 10 and the drops; local
// delivery and the SRv6 local SIDs are the pass's own. Policy routing builds
// a route_view of its rule to reuse it (next hop: kind 1, label: kind 3).
verdict routeAction(frame& f, const route_view& r, ip_packet& ip);

// Route kind 1: the egress features of the neighbour's port, then the exit.
verdict forwardPlain(frame& f, int32_t id, ip_packet& ip);

// SRv6 bridge SID: the inner Ethernet frame at ip.q is bridged in bridge.
verdict bridgeSid(frame& f, int32_t bridge, const ip_packet& ip);

// Local delivery of a packet to one of our addresses.
verdict deliverLocal(frame& f, vrf2rib_entry& vrf, const ip_packet& ip);

// Clamps the MSS of a TCP SYN at ip.q to mss when the whole TCP header lies
// in the frame; the caller has checked protocol 6 and mss > 0.
void clampSyn(frame& f, const ip_packet& ip, int mss);

// Writes ttl into the IPv4 header at p and updates the header checksum
// incrementally from the old value (one fold, end-around borrow included).
[[gnu::always_inline]] inline void setTtl4(unsigned char* buf, int p, int ttl) {
    int old = buf[p + 8];
    put8(buf, p + 8, uint32_t(ttl));
    int32_t c = int32_t(get16(buf, p + 10)) + (old - ttl) * 256;
    c = (c & 0xFFFF) + (c >> 16);
    put16(buf, p + 10, uint32_t(c));
}

// Neighbour, port and VRF lookups for the packet path.
[[gnu::always_inline]] inline neigh_entry* findNeigh(int32_t id) {
    return static_cast<neigh_entry*>(lookupDirect(neigh_table, kDirectNeigh, id));
}
[[gnu::always_inline]] inline port2vrf_entry* findPort(int32_t port) {
    return static_cast<port2vrf_entry*>(lookupDirect(port2vrf_table, kDirectPort, port));
}
[[gnu::always_inline]] inline vrf2rib_entry* findVrf(hash_table& table, int32_t vrf) {
    return static_cast<vrf2rib_entry*>(lookupWord(table, vrf));
}
// The same for the VRF tables of the families (vrf2rib4_table, vrf2rib6_table).
[[gnu::always_inline]] inline vrf2rib_entry* findVrf(bool v6, int32_t vrf) {
    return static_cast<vrf2rib_entry*>(v6 ? lookupDirect(vrf2rib6_table, kDirectVrf6, vrf)
                                          : lookupDirect(vrf2rib4_table, kDirectVrf4, vrf));
}

// Source verification: the route r covering the source must exist and not
// be a drop route, and in strict mode (any mode but 1) lead back out of the
// port the packet came in on. False: the packet ends with `out`.
template <class R>
bool verifySource(frame& f, R* r, int32_t mode, int p, verdict& out) {
    if (!r) {
        out = puntLimited();
        return false;
    }
    count(r, r->rpfPack, r->rpfByte, f.frameLen);
    if (rd(r->cmd) == kRouteDrop) {
        out = drop(p, reason::rpf_drop_route);
        return false;
    }
    if (mode != 1) {
        neigh_entry* n = findNeigh(rd(r->nexthop));
        if (!n || rd(n->aclport) != f.curPort) {
            out = puntLimited();
            return false;
        }
    }
    return true;
}

}  // namespace zelko
