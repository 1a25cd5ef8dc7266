// Multicast and BIER: the multicast routes of a VRF, the multicast label
// entries, their flood lists, the IP multicast step of local delivery and
// the replication of labels (actions 7 and 8 of the MPLS stage).
//
// A multicast route or label entry owns a flood list of flood_member records;
// doFlood walks it and makes one copy per member. The commands change routes
// in place (ingress, local), store label entries whole with their list
// carried over (action, local delivery, mask) and add or remove members;
// routes live as long as the library, label entries until a whole store or
// "bierlabloc del" removes them, their lists with them.
#include "labels/mcast.h"

#include "control/command.h"
#include "control/handlers.h"
#include "core/flood.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "ip/route.h"
#include "ip/services.h"
#include "labels/mpls.h"
#include "tables/table.h"

namespace zelko {

namespace {

constexpr int kEntry = 4;
constexpr int kBier = 40;
constexpr uint32_t kBottom = 0x100;

// ---- multicast routes -------------------------------------------------------

// Steps shared by every route command: the VRF, the route {group, source}
// (created with an empty flood list), its ingress port.
template <class M>
M* routeOf(cmd_args& a) {
    constexpr bool v6 = sizeof(M) == sizeof(mroute6_entry);
    vrf2rib_entry* vrf = v6 ? vrf6(a.num(2)) : vrf4(a.num(2));
    M key{};
    if constexpr (v6) {
        a.ipv6(4, key.group);
        a.ipv6(5, key.source);
    } else {
        key.group = a.ipv4(4);
        key.source = a.ipv4(5);
    }
    M* m = addinited(vrf->mroutes, key, key.flood, kFloodLen, kFloodKey);
    wr(m->ingress, a.num(6));
    return m;
}

// A label that does not fit 20 bits would leave as some other label: such a
// member is not added (its removal needs only the key).
bool labelsFit(const flood_member& m) {
    switch (m.kind) {
        case kFloodBierVpn:
            return labelFits(m.label) && labelFits(m.label2);
        case kFloodLabel:
        case kFloodBierMask:
        case kFloodBierEncap:
            return labelFits(m.label);
        default:
            return true;
    }
}

void member(const cmd_args& a, sorted_table& list, const flood_member& m) {
    if (a.del) return del(list, m);
    if (!labelsFit(m)) return;
    add(list, m);
}

void masks(const cmd_args& a, int from, uint32_t (&mask)[8]) {
    for (int w = 0; w < 8; w++) mask[w] = uint32_t(a.num64(from + w));
}

template <class M>
void mlocal(cmd_args& a) {
    wr(routeOf<M>(a)->local, a.del ? 0 : 1);
}

template <class M>
void mroute(cmd_args& a) {
    M* r = routeOf<M>(a);
    flood_member m{};
    m.kind = kFloodPort;
    m.target = a.num(8);
    a.mac(9, m.smac);
    a.mac(10, m.dmac);
    member(a, r->flood, m);
}

template <class M>
void mlabroute(cmd_args& a) {
    M* r = routeOf<M>(a);
    flood_member m{};
    m.kind = kFloodLabel;
    m.target = a.num(8);
    m.label = a.num(9);
    member(a, r->flood, m);
}

template <class M>
void mneiroute(cmd_args& a) {
    M* r = routeOf<M>(a);
    flood_member m{};
    m.kind = kFloodNeigh;
    m.target = a.num(8);
    member(a, r->flood, m);
}

template <class M>
void mbierroute(cmd_args& a) {
    M* r = routeOf<M>(a);
    flood_member m{};
    m.kind = kFloodBierEncap;
    m.target = a.num(8);
    m.label = a.num(9);
    m.bfir = a.num(11);
    m.index = a.num(12);
    masks(a, 13, m.mask);
    member(a, r->flood, m);
}

template <class M>
void mbiervpnrou(cmd_args& a) {
    M* r = routeOf<M>(a);
    flood_member m{};
    m.kind = kFloodBierVpn;
    m.target = a.num(8);
    m.label = a.num(9);
    m.label2 = a.num(10);
    m.bfir = a.num(12);
    m.index = a.num(13);
    masks(a, 14, m.mask);
    member(a, r->flood, m);
}

// ---- multicast label entries ------------------------------------------------

// Find or create the label entry of token 4. A new entry: the action, the
// VRF, the family and an empty flood list. An entry that another command
// stored whole has no flood list: it gets an empty one first.
mpls_entry* labelOf(cmd_args& a, int32_t cmd, int32_t ip) {
    mpls_entry key{};
    key.label = a.num(4);
    if (!labelFits(key.label)) return nullptr;
    if (mpls_entry* e = find(mpls_table, key)) {
        if (rd(e->flood.reclen) != kFloodLen || rd(e->flood.keylen) != kFloodKey) {
            releaseLabel(e);
            table_init(&e->flood, kFloodLen, kFloodKey);
        }
        return e;
    }
    key.cmd = cmd;
    key.vrf = a.num(2);
    key.ip = ip;
    return addinited(mpls_table, key, key.flood, kFloodLen, kFloodKey);
}

// The entry with another action or local delivery: stored whole, so a frame
// sees the old entry or the new one, never the old action with the new
// words (a swap label towards label 0). The flood list moves over to the
// new record; the counters go with it.
mpls_entry* restore(const mpls_entry& e, int32_t cmd, int32_t swap, const uint32_t* mask) {
    mpls_entry next{};
    next.label = e.label;
    next.cmd = cmd;
    next.pack = rd(e.pack);
    next.byte = rd(e.byte);
    next.nexthop = e.nexthop;
    next.port = e.port;
    next.vrf = e.vrf;
    next.ip = e.ip;
    next.swap = swap;
    next.vpn = e.vpn;
    for (int w = 0; w < 8; w++) next.mask[w] = mask ? mask[w] : e.mask[w];
    next.flood = e.flood;
    return add(mpls_table, next);
}

void duplabloc(cmd_args& a, int32_t ip) {
    mpls_entry* e = labelOf(a, kLabelDup, ip);
    if (!e) return;
    restore(*e, kLabelDup, a.del ? 0 : 1, nullptr);
}

void duplabel(cmd_args& a, int32_t ip) {
    mpls_entry* e = labelOf(a, kLabelDup, ip);
    if (!e) return;
    flood_member m{};
    m.kind = kFloodLabel;
    m.target = a.num(7);
    m.label = a.num(8);
    member(a, e->flood, m);
}

void bierlabel(cmd_args& a, int32_t ip) {
    mpls_entry* e = labelOf(a, kLabelBier, ip);
    if (!e) return;
    flood_member m{};
    m.kind = kFloodBierMask;
    m.target = a.num(7);
    m.label = a.num(8);
    masks(a, 9, m.mask);
    member(a, e->flood, m);
}

void bierlabloc(cmd_args& a, int32_t ip) {
    mpls_entry* e = labelOf(a, kLabelBier, ip);
    if (!e) return;
    uint32_t mask[8];
    masks(a, 5, mask);
    e = restore(*e, kLabelBier, e->swap, mask);
    if (!a.del) return;
    // Out of the table first, then its list, from a copy of the head: a
    // frame that still holds the entry floods to all of its members.
    mpls_entry gone{};
    gone.label = e->label;
    gone.flood = e->flood;
    del(mpls_table, gone);
    releaseLabel(&gone);
}

}  // namespace

// ---- packet path ------------------------------------------------------------

verdict svc_mcast(frame& f, vrf2rib_entry& vrf, ip_packet& ip) {
    mroute4_entry* r4 = nullptr;
    mroute6_entry* r6 = nullptr;
    if (ip.v6) {
        mroute6_entry key{};
        for (int i = 0; i < 4; i++) {
            key.group[i] = ip.dst[i];
            key.source[i] = ip.src[i];
        }
        if (!(r6 = fastFind(vrf.mroutes, key))) return proceed();
    } else {
        mroute4_entry key{};
        key.group = ip.dst[0];
        key.source = ip.src[0];
        if (!(r4 = fastFind(vrf.mroutes, key))) return proceed();
    }
    // The two families' records differ only in the address width.
    int32_t& ingress = r6 ? r6->ingress : r4->ingress;
    if (rd(ingress) != f.curPort) return drop(ip.p, reason::mcast);
    count(r6 ? static_cast<const void*>(r6) : r4, r6 ? r6->pack : r4->pack, r6 ? r6->byte : r4->byte, f.frameLen);
    int32_t hide = 0;
    if (const port2vrf_entry* pe = f.portEntry) hide = ip.v6 ? rd(pe->mplsttl6) : rd(pe->mplsttl4);
    const int bits = ((hide | ip.ttl) & 0xFF) | int(kBottom);
    doFlood(f.ctx, r6 ? &r6->flood : &r4->flood, ip.p, f.frameLen, ip.v6 ? 0x86DD : 0x0800, bits);
    if (rd(r6 ? r6->local : r4->local)) return punt();
    return done();
}

verdict labelReplicate(frame& f, mpls_entry& e, int pos, uint32_t low, label_delivery& local) {
    unsigned char* b = f.buf;
    const int q = pos + kEntry;
    const bool bottom = low & kBottom;
    if (rd(e.cmd) == kLabelDup) {
        doFlood(f.ctx, &e.flood, q, f.frameLen, 0x8847, int(low));
        if (!rd(e.swap)) return done();
        // Local delivery as a pop: the payload into the VRF, or the next
        // label with the TTL as received.
        if (bottom) {
            local.ip = rd(e.ip);
            local.at = q;
            return local.ip == 4 || local.ip == 6 ? proceed() : drop(q, reason::mpls_label);
        }
        if (!f.has(q, kEntry)) return drop(q, reason::truncated);
        b[q + 3] = uint8_t((low & 0xFF) + 1);
        local = {0, q};
        return proceed();
    }

    // BIER: the header follows the bottom label.
    if (!bottom || !f.has(q, 1) || b[q] != 0x50) return drop(q, reason::bier);
    if (!f.has(q, kBier)) return drop(q, reason::truncated);
    doFlood(f.ctx, &e.flood, q, f.frameLen, 0x8847, int(low));
    // What is left for this router: the received bits it owns.
    uint32_t any = 0;
    for (int w = 0; w < 8; w++) {
        const int at = q + 8 + 4 * w;
        uint32_t v = get32(b, at) & rd(e.mask[w]);
        put32(b, at, v);
        any |= v;
    }
    if (!any) return done();
    const int inner = q + kBier;
    switch (b[q + 5] & 0x3F) {
        case 1:
        case 2:
            local = {0, inner};
            return proceed();
        case 4:
        case 6:
            if (!spendPass(f)) return drop(inner, reason::pass_budget);
            local = {b[q + 5] & 0x3F, inner};
            return proceed();
        default:
            return drop(q, reason::bier);
    }
}

// ---- commands ---------------------------------------------------------------

void cmd_mlocal4(cmd_args& a) { mlocal<mroute4_entry>(a); }
void cmd_mlocal6(cmd_args& a) { mlocal<mroute6_entry>(a); }
void cmd_mroute4(cmd_args& a) { mroute<mroute4_entry>(a); }
void cmd_mroute6(cmd_args& a) { mroute<mroute6_entry>(a); }
void cmd_mlabroute4(cmd_args& a) { mlabroute<mroute4_entry>(a); }
void cmd_mlabroute6(cmd_args& a) { mlabroute<mroute6_entry>(a); }
void cmd_mneiroute4(cmd_args& a) { mneiroute<mroute4_entry>(a); }
void cmd_mneiroute6(cmd_args& a) { mneiroute<mroute6_entry>(a); }
void cmd_mbierroute4(cmd_args& a) { mbierroute<mroute4_entry>(a); }
void cmd_mbierroute6(cmd_args& a) { mbierroute<mroute6_entry>(a); }
void cmd_mbiervpnrou4(cmd_args& a) { mbiervpnrou<mroute4_entry>(a); }
void cmd_mbiervpnrou6(cmd_args& a) { mbiervpnrou<mroute6_entry>(a); }
void cmd_duplabloc4(cmd_args& a) { duplabloc(a, 4); }
void cmd_duplabloc6(cmd_args& a) { duplabloc(a, 6); }
void cmd_duplabel4(cmd_args& a) { duplabel(a, 4); }
void cmd_duplabel6(cmd_args& a) { duplabel(a, 6); }
void cmd_bierlabel4(cmd_args& a) { bierlabel(a, 4); }
void cmd_bierlabel6(cmd_args& a) { bierlabel(a, 6); }
void cmd_bierlabloc4(cmd_args& a) { bierlabloc(a, 4); }
void cmd_bierlabloc6(cmd_args& a) { bierlabloc(a, 6); }

}  // namespace zelko
