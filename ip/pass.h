// The IP pass, once for both families: header checks and trim, path MTU,
// parse, source verification, the ingress services, the TTL, sampling,
// policy routing and the route lookup. What differs between IPv4 and IPv6
// (header layout, the port and VRF fields of the family, the TTL checksum,
// the SRv6 local SIDs) comes from the family traits below; the steps and
// their order are written once. Each family instantiates it in its own file
// (ipv4_pass in ip/ipv4.cpp, ipv6_pass in ip/ipv6.cpp), beside its header
// parsing, so the parse is inlined into the pass.
#pragma once

#include "core/port.h"
#include "ip/forward.h"
#include "ip/services.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace ippass {

// The header checks and parse of each family, inlined into its pass (the
// exported header4, parse4, header6 and parse6 are these).
[[gnu::always_inline]] inline bool readHeader4(frame& f, int p, ip_packet& ip) {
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

[[gnu::always_inline]] inline void readFields4(frame& f, ip_packet& ip) {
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

[[gnu::always_inline]] inline bool readHeader6(frame& f, int p, ip_packet& ip) {
    if (!f.has(p, 40)) return false;
    const int payload = int(get16(f.buf, p + 4));
    if (p + 40 + payload - kFrameStart > f.frameLen) return false;
    f.frameLen = p + 40 + payload - kFrameStart;
    ip.v6 = 1;
    ip.p = p;
    ip.ipLen = 40 + payload;
    return true;
}

[[gnu::always_inline]] inline bool readFields6(frame& f, ip_packet& ip) {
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

// Egress features of a plain route towards neighbour id; inlined into the
// pass and the route actions, where every plain route's frame passes.
template <bool V6>
[[gnu::always_inline]] inline verdict plain(frame& f, int32_t id, ip_packet& ip) {
    neigh_entry* n = findNeigh(id);
    if (!n) return drop(ip.p, reason::no_neighbour);
    port2vrf_entry* out = findPort(rd(n->aclport));
    if (!out) return drop(ip.p, reason::no_egress_port);
    int32_t pmtud = V6 ? rd(out->pmtud6out) : rd(out->pmtud4out);
    if (pmtud > 0 && ip.ipLen > pmtud) return puntLimited();
    if (hasRules(V6 ? out->outacl6 : out->outacl4)) {
        verdict v = svc_outacl(f, *out, ip);
        if (v.what() != next::proceed) return v;
    }
    int32_t mss = V6 ? rd(out->tcpmss6out) : rd(out->tcpmss4out);
    if (ip.proto == 6 && mss > 0) clampSyn(f, ip, mss);
    int32_t ttl = V6 ? rd(out->ttlset6out) : rd(out->ttlset4out);
    if (ttl > 0) {
        ip.ttl = ttl & 0xFF;
        if (V6) put8(f.buf, ip.p + 7, uint32_t(ip.ttl));
        else setTtl4(f.buf, ip.p, ip.ttl);
    }
    f.ethPos = ip.p - 2;
    if (hasRules(V6 ? out->outqos6 : out->outqos4)) {
        verdict v = svc_outqos(f, *out, ip);
        if (v.what() != next::proceed) return v;
    }
    // The exit sends to the record found here rather than searching again.
    f.neigh = n;
    f.neighId = id;
    f.outEntry = out;
    return toNeigh(f, id, V6 ? 0x86DD : 0x0800);
}

// The same when the family is known only at run time.
inline verdict plain(frame& f, int32_t id, ip_packet& ip) {
    return ip.v6 ? plain<true>(f, id, ip) : plain<false>(f, id, ip);
}

struct family4 {
    static constexpr bool v6 = false;
    static constexpr int minHeader = 20;
    static constexpr int ttlAt = 8;
    static constexpr int localProto = 46;  // RSVP: always the controller's
    using route = route4_entry;
    [[gnu::always_inline]] static hash_table& vrfs() { return vrf2rib4_table; }
    [[gnu::always_inline]] static bool version(const unsigned char* b, int p) { return (b[p] >> 4) == 4; }
    [[gnu::always_inline]] static bool header(frame& f, int p, ip_packet& ip) { return readHeader4(f, p, ip); }
    [[gnu::always_inline]] static bool parse(frame& f, ip_packet& ip) {
        readFields4(f, ip);
        return true;
    }
    [[gnu::always_inline]] static route* lookup(vrf2rib_entry& vrf, const uint32_t* addr) { return lpm4(vrf, addr[0]); }
    [[gnu::always_inline]] static void writeTtl(unsigned char* b, int p, int ttl) { setTtl4(b, p, ttl); }
    [[gnu::always_inline]] static int32_t pmtud(const port2vrf_entry& e) { return rd(e.pmtud4in); }
    [[gnu::always_inline]] static int32_t mss(const port2vrf_entry& e) { return rd(e.tcpmss4in); }
    [[gnu::always_inline]] static int32_t verify(const port2vrf_entry& e) { return rd(e.verify4); }
    [[gnu::always_inline]] static int32_t ttlset(const port2vrf_entry& e) { return rd(e.ttlset4in); }
    [[gnu::always_inline]] static int32_t flowdis(const port2vrf_entry& e) { return rd(e.flowdis4); }
    [[gnu::always_inline]] static const sorted_table& inacl(const port2vrf_entry& e) { return e.inacl4; }
    [[gnu::always_inline]] static const sorted_table& inqos(const port2vrf_entry& e) { return e.inqos4; }
};

struct family6 {
    static constexpr bool v6 = true;
    static constexpr int minHeader = 40;
    static constexpr int ttlAt = 7;
    static constexpr int localProto = 0;  // hop-by-hop options
    using route = route6_entry;
    [[gnu::always_inline]] static hash_table& vrfs() { return vrf2rib6_table; }
    [[gnu::always_inline]] static bool version(const unsigned char* b, int p) { return (b[p] >> 4) == 6; }
    [[gnu::always_inline]] static bool header(frame& f, int p, ip_packet& ip) { return readHeader6(f, p, ip); }
    [[gnu::always_inline]] static bool parse(frame& f, ip_packet& ip) { return readFields6(f, ip); }
    [[gnu::always_inline]] static route* lookup(vrf2rib_entry& vrf, const uint32_t* addr) { return lpm6(vrf, addr); }
    [[gnu::always_inline]] static void writeTtl(unsigned char* b, int p, int ttl) { put8(b, p + 7, uint32_t(ttl)); }
    [[gnu::always_inline]] static int32_t pmtud(const port2vrf_entry& e) { return rd(e.pmtud6in); }
    [[gnu::always_inline]] static int32_t mss(const port2vrf_entry& e) { return rd(e.tcpmss6in); }
    [[gnu::always_inline]] static int32_t verify(const port2vrf_entry& e) { return rd(e.verify6); }
    [[gnu::always_inline]] static int32_t ttlset(const port2vrf_entry& e) { return rd(e.ttlset6in); }
    [[gnu::always_inline]] static int32_t flowdis(const port2vrf_entry& e) { return rd(e.flowdis6); }
    [[gnu::always_inline]] static const sorted_table& inacl(const port2vrf_entry& e) { return e.inacl6; }
    [[gnu::always_inline]] static const sorted_table& inqos(const port2vrf_entry& e) { return e.inqos6; }
};

#define ZELKO_STEP(call)                                        \
    do {                                                        \
        verdict step_ = (call);                                 \
        if (step_.what() != next::proceed) return finish(step_);  \
    } while (0)

// Inlined into its family's ipv4_pass / ipv6_pass: one call per pass.
template <class F>
[[gnu::always_inline]] inline ip_step pass(frame& f, int vrfId, int p) {
    vrf2rib_entry* vrf = findVrf(F::v6, vrfId);
    if (!vrf) return finish(drop(p, reason::no_vrf));
    if (!f.portEntry) return finish(drop(p, reason::no_port_entry));
    if (!f.has(p, F::minHeader)) return finish(drop(p, reason::truncated));
    unsigned char* b = f.buf;
    if (!F::version(b, p)) return finish(drop(p, reason::bad_ip_header));
    ip_packet ip{};
    if (!F::header(f, p, ip)) return finish(drop(p, reason::bad_ip_header));

    port2vrf_entry& in = *f.portEntry;
    int32_t pmtud = F::pmtud(in);
    if (pmtud > 0 && ip.ipLen > pmtud) return finish(puntLimited());

    if (!F::parse(f, ip)) return finish(drop(p, reason::truncated));
    int32_t mss = F::mss(in);
    if (ip.proto == 6 && mss > 0) clampSyn(f, ip, mss);

    if (int32_t verify = F::verify(in); verify > 0) {
        verdict v;
        if (!verifySource(f, F::lookup(*vrf, ip.src), verify, p, v)) return finish(v);
    }

    // Ingress services, each only when configured; a port and a VRF that
    // have none cost one test each.
    const bool vrfRules = anyRules(vrf->flowspec, vrf->natacl, vrf->pbracl);
    if (anyRules(F::inacl(in), F::inqos(in))) {
        if (hasRules(F::inacl(in))) ZELKO_STEP(svc_inacl(f, ip));
        if (hasRules(F::inqos(in))) ZELKO_STEP(svc_inqos(f, ip));
    }
    if (vrfRules) {
        if (F::flowdis(in) <= 0 && hasRules(vrf->flowspec)) ZELKO_STEP(svc_flowspec(f, *vrf, ip));
        if (!ip.frag && hasRules(vrf->natacl)) ZELKO_STEP(svc_nat(f, *vrf, ip));
    }

    const int ttl = b[p + F::ttlAt];
    if (ttl < 3) return finish(puntLimited());
    int32_t set = F::ttlset(in);
    ip.ttl = set > 0 ? (set & 0xFF) : ttl - 1;
    F::writeTtl(b, p, ip.ttl);

    if (!sampleCopy(f, *vrf, ip)) return finish(drop(p, reason::no_spare_buffer));

    if (vrfRules && hasRules(vrf->pbracl)) {
        vrf2rib_entry* routed = vrf;
        ZELKO_STEP(svc_pbr(f, routed, ip));
        vrf = routed;
    }

    if (ip.proto == F::localProto) return finish(punt());

    count(vrf, vrf->pack, vrf->byte, f.frameLen);
    typename F::route* r = F::lookup(*vrf, ip.dst);
    if (!r) return finish(puntLimited());
    count(r, r->pack, r->byte, f.frameLen);
    route_view rv = viewRoute(*r);
    if (rv.cmd == kRouteLocal) return finish(deliverLocal(f, *vrf, ip));
    if constexpr (F::v6) {
        switch (rv.cmd) {
            case kRouteSid4:
            case kRouteSid6:
                // The next header is not checked: the inner stage checks the
                // version it finds and drops what does not fit.
                return {done(), true, rv.cmd == kRouteSid6, int32_t(rv.target[0]), ip.q};
            case kRouteSidBridge:
                return finish(bridgeSid(f, int32_t(rv.target[0]), ip));
            default:
                break;
        }
    }
    if (rv.cmd == kRouteNeigh) [[likely]]
        return finish(plain<F::v6>(f, rv.nexthop, ip));
    return finish(routeAction(f, rv, ip));
}

#undef ZELKO_STEP

}  // namespace ippass

// The IPv4 stage with its first pass inlined: most packets need no other.
// ipv4_stage is this; the ethertype dispatch, where most frames of a router
// go, has it inline too.
[[gnu::always_inline]] inline verdict ipv4Receive(frame& f, int vrf, int pos) {
    ip_step s = ippass::pass<ippass::family4>(f, vrf, pos);
    if (!s.again) [[likely]]
        return s.v;
    return routeInner(f, s);
}

}  // namespace zelko
