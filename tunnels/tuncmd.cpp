// Routed and UDP tunnel commands. Every one reads the same head (neighbour
// id, tunnel interface, port, local and far-end address, next-hop MAC, VRF,
// source MAC) and writes one neighbour and its tunnel heads; a modify
// replaces both, counters included, and "del" removes what the same tokens
// name.
#include "tunnels/tuncmd.h"

#include <initializer_list>

#include "control/command.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tunnels/keyreg.h"
#include "tunnels/tunnel.h"

namespace zelko {

void readTunnelAddr(cmd_args& a, bool v6, int tok, uint32_t w[4]) {
    for (int i = 0; i < 4; i++) w[i] = 0;
    if (v6) a.ipv6(tok, w);
    else w[0] = a.ipv4(tok);
}

tunnel_ends readTunnelHead(cmd_args& a, bool v6, neigh_entry& n) {
    tunnel_ends e{};
    n.id = a.num(2);
    n.aclport = a.num(3);
    n.port = a.num(4);
    readTunnelAddr(a, v6, 5, e.local);
    readTunnelAddr(a, v6, 6, e.far);
    a.mac(7, n.dmac);
    n.vrf = a.num(8);
    a.mac(9, n.smac);
    n.layer3 = v6 ? 2 : 1;
    for (int i = 0; i < 4; i++) {
        n.srcAddr[i] = e.local[i];
        n.trgAddr[i] = e.far[i];
    }
    return e;
}

namespace {

// One tunnel head as a received packet shows it: far end as source.
struct head {
    int32_t srcPort, trgPort;  // far-end and local port
    const uint32_t* src;       // far end
    const uint32_t* trg;       // local end
    int32_t proto;
    int32_t cmd;
};

template <class T>
void fillHead(T& t, const head& h, const neigh_entry& n) {
    t.srcPort = h.srcPort;
    t.trgPort = h.trgPort;
    t.proto = h.proto;
    t.cmd = h.cmd;
    t.aclport = n.aclport;
    t.nexthop = n.id;
}

// Writes the neighbour and the heads with protocols `protos` (add), or
// removes them (del); heads go into the VRF of the neighbour.
void store(cmd_args& a, bool v6, const neigh_entry& n, head h, std::initializer_list<int32_t> protos) {
    vrf2rib_entry* v = v6 ? vrf6(n.vrf) : vrf4(n.vrf);
    retireNeighbourKey(n.id);
    if (a.del) del(neigh_table, n);
    else add(neigh_table, n);
    for (int32_t proto : protos) {
        h.proto = proto;
        if (v6) {
            tunnel6_entry t{};
            fillHead(t, h, n);
            for (int i = 0; i < 4; i++) {
                t.srcAddr[i] = h.src[i];
                t.trgAddr[i] = h.trg[i];
            }
            if (a.del) del(v->tunnels, t);
            else add(v->tunnels, t);
        } else {
            tunnel4_entry t{};
            fillHead(t, h, n);
            t.srcAddr = h.src[0];
            t.trgAddr = h.trg[0];
            if (a.del) del(v->tunnels, t);
            else add(v->tunnels, t);
        }
    }
}

// A tunnel carried directly in IP: no ports, one protocol per head.
void ipTunnel(cmd_args& a, bool v6, int32_t neighKind, int32_t tunKind, std::initializer_list<int32_t> protos,
              bool session) {
    neigh_entry n{};
    tunnel_ends e = readTunnelHead(a, v6, n);
    n.cmd = neighKind;
    if (session) n.session = uint32_t(a.num(10));
    store(a, v6, n, {0, 0, e.far, e.local, 0, tunKind}, protos);
}

void mgre(cmd_args& a, bool v6) {
    neigh_entry n{};
    n.id = a.num(2);
    n.aclport = a.num(3);
    n.port = a.num(4);
    // The neighbour sends from token 5 to token 6; the head matches packets
    // from token 7 to token 6.
    uint32_t local[4], far[4], peer[4];
    readTunnelAddr(a, v6, 5, local);
    readTunnelAddr(a, v6, 6, far);
    readTunnelAddr(a, v6, 7, peer);
    a.mac(8, n.dmac);
    n.vrf = a.num(9);
    a.mac(10, n.smac);
    n.layer3 = v6 ? 2 : 1;
    n.cmd = kNeighGre;
    for (int i = 0; i < 4; i++) {
        n.srcAddr[i] = local[i];
        n.trgAddr[i] = far[i];
    }
    store(a, v6, n, {0, 0, peer, far, 0, kTunGre}, {47});
}

// A tunnel in UDP: token 10 the local port, 11 the far-end port, then the
// session word when the kind has one.
void udpTunnel(cmd_args& a, bool v6, int32_t neighKind, int32_t tunKind, bool session) {
    neigh_entry n{};
    tunnel_ends e = readTunnelHead(a, v6, n);
    n.cmd = neighKind;
    n.srcPort = a.num(10);
    n.trgPort = a.num(11);
    if (session) n.session = uint32_t(a.num(12));
    store(a, v6, n, {n.trgPort, n.srcPort, e.far, e.local, 0, tunKind}, {17});
}

constexpr std::initializer_list<int32_t> kIpipProtos = {4, 41, 143, 137, 145, 57, 53};

}  // namespace

void cmd_gre4(cmd_args& a) { ipTunnel(a, false, kNeighGre, kTunGre, {47}, false); }
void cmd_gre6(cmd_args& a) { ipTunnel(a, true, kNeighGre, kTunGre, {47}, false); }
void cmd_mgre4(cmd_args& a) { mgre(a, false); }
void cmd_mgre6(cmd_args& a) { mgre(a, true); }
void cmd_ipip4(cmd_args& a) { ipTunnel(a, false, kNeighIpip, kTunIpip, kIpipProtos, false); }
void cmd_ipip6(cmd_args& a) { ipTunnel(a, true, kNeighIpip, kTunIpip, kIpipProtos, false); }
void cmd_l3tp4(cmd_args& a) { ipTunnel(a, false, kNeighL3tp, kTunL3tp, {115}, true); }
void cmd_l3tp6(cmd_args& a) { ipTunnel(a, true, kNeighL3tp, kTunL3tp, {115}, true); }
void cmd_tmux4(cmd_args& a) { ipTunnel(a, false, kNeighTmux, kTunTmux, {18}, true); }
void cmd_tmux6(cmd_args& a) { ipTunnel(a, true, kNeighTmux, kTunTmux, {18}, true); }
void cmd_l2tp4(cmd_args& a) { udpTunnel(a, false, kNeighL2tp, kTunL2tp, true); }
void cmd_l2tp6(cmd_args& a) { udpTunnel(a, true, kNeighL2tp, kTunL2tp, true); }
void cmd_amt4(cmd_args& a) { udpTunnel(a, false, kNeighAmt, kTunAmt, false); }
void cmd_amt6(cmd_args& a) { udpTunnel(a, true, kNeighAmt, kTunAmt, false); }
void cmd_gtp4(cmd_args& a) { udpTunnel(a, false, kNeighGtp, kTunGtp, true); }
void cmd_gtp6(cmd_args& a) { udpTunnel(a, true, kNeighGtp, kTunGtp, true); }

}  // namespace zelko
