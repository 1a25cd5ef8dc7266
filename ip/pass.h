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

struct family4 {
    static constexpr bool v6 = false;
    static constexpr int minHeader = 20;
    static constexpr int ttlAt = 8;
    static constexpr int localProto = 46;  // RSVP: always the controller's
    using route = route4_entry;
    static hash_table& vrfs() { return vrf2rib4_table; }
    static bool version(const unsigned char* b, int p) { return (b[p] >> 4) == 4; }
    static bool header(frame& f, int p, ip_packet& ip) { return header4(f, p, ip); }
    static bool parse(frame& f, ip_packet& ip) {
        parse4(f, ip);
        return true;
    }
    static route* lookup(vrf2rib_entry& vrf, const uint32_t* addr) { return lpm4(vrf, addr[0]); }
    static void writeTtl(unsigned char* b, int p, int ttl) { setTtl4(b, p, ttl); }
    static int32_t pmtud(const port2vrf_entry& e) { return rd(e.pmtud4in); }
    static int32_t mss(const port2vrf_entry& e) { return rd(e.tcpmss4in); }
    static int32_t verify(const port2vrf_entry& e) { return rd(e.verify4); }
    static int32_t ttlset(const port2vrf_entry& e) { return rd(e.ttlset4in); }
    static int32_t flowdis(const port2vrf_entry& e) { return rd(e.flowdis4); }
    static const sorted_table& inacl(const port2vrf_entry& e) { return e.inacl4; }
    static const sorted_table& inqos(const port2vrf_entry& e) { return e.inqos4; }
};

struct family6 {
    static constexpr bool v6 = true;
    static constexpr int minHeader = 40;
    static constexpr int ttlAt = 7;
    static constexpr int localProto = 0;  // hop-by-hop options
    using route = route6_entry;
    static hash_table& vrfs() { return vrf2rib6_table; }
    static bool version(const unsigned char* b, int p) { return (b[p] >> 4) == 6; }
    static bool header(frame& f, int p, ip_packet& ip) { return header6(f, p, ip); }
    static bool parse(frame& f, ip_packet& ip) { return parse6(f, ip); }
    static route* lookup(vrf2rib_entry& vrf, const uint32_t* addr) { return lpm6(vrf, addr); }
    static void writeTtl(unsigned char* b, int p, int ttl) { put8(b, p + 7, uint32_t(ttl)); }
    static int32_t pmtud(const port2vrf_entry& e) { return rd(e.pmtud6in); }
    static int32_t mss(const port2vrf_entry& e) { return rd(e.tcpmss6in); }
    static int32_t verify(const port2vrf_entry& e) { return rd(e.verify6); }
    static int32_t ttlset(const port2vrf_entry& e) { return rd(e.ttlset6in); }
    static int32_t flowdis(const port2vrf_entry& e) { return rd(e.flowdis6); }
    static const sorted_table& inacl(const port2vrf_entry& e) { return e.inacl6; }
    static const sorted_table& inqos(const port2vrf_entry& e) { return e.inqos6; }
};

#define ZELKO_STEP(call)                                        \
    do {                                                        \
        verdict step_ = (call);                                 \
        if (step_.what != next::proceed) return finish(step_);  \
    } while (0)

// Inlined into its family's ipv4_pass / ipv6_pass: one call per pass.
template <class F>
[[gnu::always_inline]] inline ip_step pass(frame& f, int vrfId, int p) {
    vrf2rib_entry* vrf = findVrf(F::vrfs(), vrfId);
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
    return finish(routeAction(f, rv, ip));
}

#undef ZELKO_STEP

}  // namespace ippass

}  // namespace zelko
