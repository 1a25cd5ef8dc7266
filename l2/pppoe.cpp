// PPPoE sessions: the receive stage that turns a session frame into a frame
// of the session interface, and the commands that install both directions.
//
// Discovery and the PPP control protocols stay with the controller; only the
// data phase is terminated here.
#include "l2/pppoe.h"

#include "control/command.h"
#include "core/pipeline.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tunnels/keyreg.h"
#include "tunnels/neighcmd.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

constexpr int kSessionHeader = 6;  // version and type, code, session id, length
constexpr int kBridging = 2;       // flags and MAC type in front of a bridged frame

}  // namespace

// The session header at h, the PPP protocol at h + 6.
verdict pppoe_stage(frame& f, int h) {
    unsigned char* b = f.buf;
    if (!f.has(h, kSessionHeader + 2)) return drop(h, reason::truncated);
    const uint32_t session = get16(b, h + 2);
    f.ctx->hash ^= session;
    auto* s = static_cast<pppoe_entry*>(lookupPair(pppoe_table, f.curPort, int32_t(session)));
    if (!s) return drop(h, reason::pppoe);
    count(s, s->pack, s->byte, f.frameLen);

    const int at = h + kSessionHeader;
    const uint32_t proto = get16(b, at);
    // LCP, IPCP, authentication and the other control protocols.
    if (proto & 0x8000) return punt();
    const uint32_t ethertype = pppEthertype(proto);
    if (!ethertype) return drop(h, reason::pppoe);
    int e = at;
    if (proto == 0x0031) {
        if (!f.has(at + 2, kBridging)) return drop(h, reason::truncated);
        e = at + kBridging;
    }
    put16(b, e, ethertype);
    return reenter(f, rd(s->aclport), e);
}

// ---- commands ---------------------------------------------------------------

namespace {

// The receive entry goes in after the neighbour that sends into the
// session, and is removed before it.
void store(cmd_args& a, const pppoe_entry& s, const neigh_entry& n) {
    retireNeighbourKey(n.id);
    if (a.del) {
        del(pppoe_table, s);
        del(neigh_table, n);
    } else {
        add(neigh_table, n);
        add(pppoe_table, s);
    }
}

}  // namespace

void cmd_pppoe(cmd_args& a) {
    pppoe_entry s{};
    neigh_entry n{};
    s.aclport = n.aclport = a.num(2);
    s.port = n.port = a.num(3);
    s.neighbor = n.id = a.num(4);
    n.vrf = a.num(5);
    s.session = a.num(6);
    n.session = uint32_t(s.session);
    a.mac(7, n.dmac);
    a.mac(8, n.smac);
    n.cmd = kNeighPppoe;
    store(a, s, n);
}

void cmd_pppwhe(cmd_args& a) {
    pppoe_entry s{};
    neigh_entry n{};
    s.aclport = n.aclport = a.num(2);
    n.port = a.num(3);
    s.port = a.num(4);
    s.neighbor = n.id = a.num(5);
    n.vrf = a.num(6);
    s.session = a.num(7);
    n.session = uint32_t(s.session);
    a.mac(8, n.dmac);
    a.mac(9, n.smac);
    a.mac(10, n.outerDmac);
    a.mac(11, n.outerSmac);
    n.srcPort = a.num(12);
    n.trgPort = a.num(13);
    n.cmd = kNeighPppwhe;
    if (!a.del && !(labelFits(n.srcPort) && labelFits(n.trgPort))) return;
    store(a, s, n);
}

}  // namespace zelko
