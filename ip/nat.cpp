// NAT: the translations the controller installs, their checksum
// adjustments, and the rewrite on the packet path.
#include "ip/nat.h"

#include "ip/route.h"
#include "ip/rulecmd.h"
#include "ip/services.h"
#include "ip/svc.h"
#include "tables/table.h"

namespace zelko {

// ---- checksum arithmetic -----------------------------------------------------

namespace {

int32_t words16(const uint32_t* addr, int n) {
    int32_t s = 0;
    for (int i = 0; i < n; i++) s += int32_t(addr[i] >> 16) + int32_t(addr[i] & 0xFFFF);
    return s;
}

}  // namespace

int32_t natFold(int32_t d) {
    for (int i = 0; i < 2; i++) d = (d & 0xFFFF) + (d >> 16);
    return d;
}

uint32_t natApply(uint32_t sum, int32_t adj) {
    uint32_t r = sum - uint32_t(adj);
    r += r >> 16;
    return r & 0xFFFF;
}

namespace {

// Adjustments for the rewrite the data path makes: the addresses always;
// TCP and UDP both ports; ICMP only the identifier (newTrgPort), which the
// ICMPv4 checksum covers alone and the ICMPv6 one with the addresses.
template <class E, int W>
void adjustments(E& e) {
    const int32_t oldAddr = words16(reinterpret_cast<const uint32_t*>(&e.srcAddr), W) +
                            words16(reinterpret_cast<const uint32_t*>(&e.trgAddr), W);
    const int32_t newAddr = words16(reinterpret_cast<const uint32_t*>(&e.newSrcAddr), W) +
                            words16(reinterpret_cast<const uint32_t*>(&e.newTrgAddr), W);
    const int32_t oldId = e.trgPort & 0xFFFF, newId = e.newTrgPort & 0xFFFF;
    const int32_t oldPorts = (e.srcPort & 0xFFFF) + (e.trgPort & 0xFFFF);
    const int32_t newPorts = (e.newSrcPort & 0xFFFF) + (e.newTrgPort & 0xFFFF);
    e.ipSum = natFold(newAddr - oldAddr);
    if (e.proto == 1) e.l4Sum = natFold(newId - oldId);
    else if (W == 4 && e.proto == 58) e.l4Sum = natFold(newAddr + newId - oldAddr - oldId);
    else e.l4Sum = natFold(newAddr + newPorts - oldAddr - oldPorts);
}

}  // namespace

void cmd_nattrns4(cmd_args& a) {
    vrf2rib_entry* v = vrf4(a.num(2));
    nat4_entry e{};
    e.proto = a.num(3);
    e.srcAddr = a.ipv4(4);
    e.srcPort = a.num(5);
    e.trgAddr = a.ipv4(6);
    e.trgPort = a.num(7);
    e.newSrcAddr = a.ipv4(8);
    e.newSrcPort = a.num(9);
    e.newTrgAddr = a.ipv4(10);
    e.newTrgPort = a.num(11);
    adjustments<nat4_entry, 1>(e);
    if (a.del) hasht_del(&v->natTrns, &e);
    else hasht_add(&v->natTrns, &e);
}

void cmd_nattrns6(cmd_args& a) {
    vrf2rib_entry* v = vrf6(a.num(2));
    nat6_entry e{};
    e.proto = a.num(3);
    a.ipv6(4, e.srcAddr);
    e.srcPort = a.num(5);
    a.ipv6(6, e.trgAddr);
    e.trgPort = a.num(7);
    a.ipv6(8, e.newSrcAddr);
    e.newSrcPort = a.num(9);
    a.ipv6(10, e.newTrgAddr);
    e.newTrgPort = a.num(11);
    adjustments<nat6_entry, 4>(e);
    if (a.del) hasht_del(&v->natTrns, &e);
    else hasht_add(&v->natTrns, &e);
}

namespace {

template <class Rule>
void natRule(cmd_args& a, vrf2rib_entry* (*vrfOf)(int)) {
    Rule r{};
    readRule(a, 3, r);
    applyRule(a.del, vrfOf(a.num(2))->natacl, r, vrfList<Rule, &vrf2rib_entry::natacl>(a.num(2)));
}

// What the rewrite needs of a translation, read once.
struct rewrite {
    int32_t proto;
    uint32_t src[4], dst[4];
    int32_t sport, dport;
    int32_t ipSum, l4Sum;
};

template <class E, int W>
E* findTranslation(vrf2rib_entry& vrf, const ip_packet& ip, rewrite& w) {
    int32_t key[3 + 2 * W];
    key[0] = ip.sport;
    key[1] = ip.dport;
    for (int j = 0; j < W; j++) {
        key[2 + j] = int32_t(ip.src[j]);
        key[2 + W + j] = int32_t(ip.dst[j]);
    }
    key[2 + 2 * W] = ip.proto;
    auto* e = static_cast<E*>(lookup(vrf.natTrns, key));
    if (!e) return nullptr;
    const uint32_t* ns = reinterpret_cast<const uint32_t*>(&e->newSrcAddr);
    const uint32_t* nd = reinterpret_cast<const uint32_t*>(&e->newTrgAddr);
    for (int j = 0; j < W; j++) {
        w.src[j] = rd(ns[j]);
        w.dst[j] = rd(nd[j]);
    }
    w.proto = rd(e->proto);
    w.sport = rd(e->newSrcPort) & 0xFFFF;
    w.dport = rd(e->newTrgPort) & 0xFFFF;
    w.ipSum = rd(e->ipSum);
    w.l4Sum = rd(e->l4Sum);
    return e;
}

void fixSum(unsigned char* b, int at, int32_t adj) { put16(b, at, natApply(get16(b, at), adj)); }

}  // namespace

void cmd_natcfg4(cmd_args& a) { natRule<acl4_rule>(a, vrf4); }
void cmd_natcfg6(cmd_args& a) { natRule<acl6_rule>(a, vrf6); }

namespace {

// Rewrites the packet by w: addresses, the header checksum, then the ports
// or identifier and the layer-4 checksum by protocol; ip follows.
verdict translate(frame& f, ip_packet& ip, const rewrite& w, const void* rec, int64_t& pack, int64_t& byte) {
    unsigned char* b = f.buf;
    const int p = ip.p, q = ip.q;
    // Every byte the rewrite touches must be the packet's own.
    int need = w.proto == 6 ? 18 : w.proto == 17 ? 8 : (w.proto == 1 || w.proto == 58) ? 6 : 0;
    if (need && !f.has(q, need)) return drop(p, reason::truncated);
    count(rec, pack, byte, f.frameLen);
    if (ip.v6) {
        for (int j = 0; j < 4; j++) {
            put32(b, p + 8 + 4 * j, w.src[j]);
            put32(b, p + 24 + 4 * j, w.dst[j]);
            ip.src[j] = w.src[j];
            ip.dst[j] = w.dst[j];
        }
    } else {
        put32(b, p + 12, w.src[0]);
        put32(b, p + 16, w.dst[0]);
        fixSum(b, p + 10, w.ipSum);
        ip.src[0] = w.src[0];
        ip.dst[0] = w.dst[0];
    }
    switch (w.proto) {
        case 6:
            put16(b, q, uint32_t(w.sport));
            put16(b, q + 2, uint32_t(w.dport));
            fixSum(b, q + 16, w.l4Sum);
            ip.sport = w.sport, ip.dport = w.dport;
            break;
        case 17:
            put16(b, q, uint32_t(w.sport));
            put16(b, q + 2, uint32_t(w.dport));
            // 0 is "no checksum" (IPv4) and stays so; a sum that comes out
            // as 0 is sent as its other form, 0xFFFF (0 would read as none
            // over IPv4 and is invalid over IPv6).
            if (uint32_t c = get16(b, q + 6)) {
                c = natApply(c, w.l4Sum);
                put16(b, q + 6, c ? c : 0xFFFF);
            }
            ip.sport = w.sport, ip.dport = w.dport;
            break;
        case 1:
        case 58:
            put16(b, q + 4, uint32_t(w.dport));
            fixSum(b, q + 2, w.l4Sum);
            ip.sport = ip.dport = w.dport;
            break;
        default:
            break;
    }
    return proceed();
}

}  // namespace

verdict svc_nat(frame& f, vrf2rib_entry& vrf, ip_packet& ip) {
    rewrite w;
    if (ip.v6) {
        if (auto* e = findTranslation<nat6_entry, 4>(vrf, ip, w)) return translate(f, ip, w, e, e->pack, e->byte);
    } else {
        if (auto* e = findTranslation<nat4_entry, 1>(vrf, ip, w)) return translate(f, ip, w, e, e->pack, e->byte);
    }
    // No translation yet: a flow the selection rules permit goes to the
    // controller, which decides and installs one.
    acl_hit h;
    if (aclFirst(vrf.natacl, aclKey(f, ip), ip.ipLen, h) && h.action == kAclPermit) return punt();
    return proceed();
}

}  // namespace zelko
