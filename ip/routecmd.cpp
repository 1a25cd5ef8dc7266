// Route, local address, SRv6 SID and sampler commands of a VRF.
//
// A route command builds the whole record from its line and adds it to the
// VRF's prefix tree (replacing the record of the same prefix, counters and
// all) or, with "del", removes the record of that prefix.
#include "ip/routecmd.h"

#include "ip/forward.h"
#include "tables/tree.h"

namespace zelko {

namespace {

// A prefix longer than the address, or negative, would send the tree past
// the record's address words; such a line changes nothing.
template <class R>
bool prefixFits(const R& r) {
    return r.msk >= 0 && r.msk <= int32_t(sizeof(r.addr) * 8);
}

void apply4(cmd_args& a, route4_entry& r, int vrf) {
    vrf2rib_entry* v = vrf4(vrf);
    if (!prefixFits(r)) return;
    if (a.del) tree_del(&v->routes, &r);
    else tree_add(&v->routes, &r);
}

void apply6(cmd_args& a, route6_entry& r, int vrf) {
    vrf2rib_entry* v = vrf6(vrf);
    if (!prefixFits(r)) return;
    if (a.del) tree_del(&v->routes, &r);
    else tree_add(&v->routes, &r);
}

// Tokens 2 and 3 of every route word: address and prefix length.
route4_entry prefix4(cmd_args& a, int32_t cmd) {
    route4_entry r{};
    r.addr[0] = a.ipv4(2);
    r.msk = a.num(3);
    r.cmd = cmd;
    return r;
}

route6_entry prefix6(cmd_args& a, int32_t cmd) {
    route6_entry r{};
    a.ipv6(2, r.addr);
    r.msk = a.num(3);
    r.cmd = cmd;
    return r;
}

// A PolKA route id: hex text, first byte the most significant of word 0.
// Bytes a shorter id does not give stay 0.
template <class R>
void routeId(cmd_args& a, int tok, R& r) {
    unsigned char id[16] = {};
    a.hex(tok, id, 16);
    for (int i = 0; i < 4; i++) r.target[i] = get32(id, 4 * i);
}

// The next-hop words share one layout: address, length, neighbour id,
// (unused), vrf, then the word's own tokens from 7 on.
template <class R>
void nexthopFields(cmd_args& a, R& r, int32_t cmd) {
    switch (cmd) {
        case kRouteLabel:
            r.label1 = a.num(7);
            break;
        case kRouteVpn:
            r.label1 = a.num(7);
            r.label2 = a.num(8);
            break;
        case kRouteSrv6:
            a.ipv6(7, r.target);
            break;
        case kRoutePolka:
        case kRouteMpolka:
            routeId(a, 7, r);
            break;
        default:
            break;
    }
    r.nexthop = a.num(4);
}

void nexthop4(cmd_args& a, int32_t cmd) {
    route4_entry r = prefix4(a, cmd);
    nexthopFields(a, r, cmd);
    apply4(a, r, a.num(6));
}

void nexthop6(cmd_args& a, int32_t cmd) {
    route6_entry r = prefix6(a, cmd);
    nexthopFields(a, r, cmd);
    apply6(a, r, a.num(6));
}

// Local SIDs live in the IPv6 table: tokens vrf, SID address, target vrf.
void sid(cmd_args& a, int32_t cmd) {
    route6_entry r{};
    r.msk = 128;
    a.ipv6(3, r.addr);
    r.cmd = cmd;
    r.target[0] = uint32_t(a.num(4));
    apply6(a, r, a.num(2));
}

void sampler(cmd_args& a, vrf2rib_entry* v) { wr(v->sampler, a.del ? 0 : a.num(3)); }

}  // namespace

void cmd_myaddr4(cmd_args& a) {
    route4_entry r = prefix4(a, kRouteLocal);
    apply4(a, r, a.num(5));
}
void cmd_myaddr6(cmd_args& a) {
    route6_entry r = prefix6(a, kRouteLocal);
    apply6(a, r, a.num(5));
}

void cmd_route4(cmd_args& a) { nexthop4(a, kRouteNeigh); }
void cmd_route6(cmd_args& a) { nexthop6(a, kRouteNeigh); }
void cmd_labroute4(cmd_args& a) { nexthop4(a, kRouteLabel); }
void cmd_labroute6(cmd_args& a) { nexthop6(a, kRouteLabel); }
void cmd_vpnroute4(cmd_args& a) { nexthop4(a, kRouteVpn); }
void cmd_vpnroute6(cmd_args& a) { nexthop6(a, kRouteVpn); }
void cmd_srvroute4(cmd_args& a) { nexthop4(a, kRouteSrv6); }
void cmd_srvroute6(cmd_args& a) { nexthop6(a, kRouteSrv6); }
void cmd_polroute4(cmd_args& a) { nexthop4(a, kRoutePolka); }
void cmd_polroute6(cmd_args& a) { nexthop6(a, kRoutePolka); }
void cmd_mpolroute4(cmd_args& a) { nexthop4(a, kRouteMpolka); }
void cmd_mpolroute6(cmd_args& a) { nexthop6(a, kRouteMpolka); }

void cmd_droproute4(cmd_args& a) {
    route4_entry r = prefix4(a, kRouteDrop);
    apply4(a, r, a.num(4));
}
void cmd_droproute6(cmd_args& a) {
    route6_entry r = prefix6(a, kRouteDrop);
    apply6(a, r, a.num(4));
}

void cmd_mysrv4(cmd_args& a) { sid(a, kRouteSid4); }
void cmd_mysrv6(cmd_args& a) { sid(a, kRouteSid6); }

void cmd_sampler4(cmd_args& a) { sampler(a, vrf4(a.num(2))); }
void cmd_sampler6(cmd_args& a) { sampler(a, vrf6(a.num(2))); }

}  // namespace zelko
