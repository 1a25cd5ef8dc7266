// Bridge tunnels. One command writes both directions: a bridge entry for
// the remote MAC whose frames leave wrapped in the tunnel's headers, and a
// tunnel head in the VRF that strips what comes back down to the Ethernet
// frame, which re-enters on the tunnel interface as ethertype 0x6558.
#include "l2/brtunnel.h"

#include <cstring>

#include "control/command.h"
#include "ip/route.h"
#include "l2/bridge.h"
#include "tables/table.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"
#include "tunnels/tuncmd.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

// Tunnel head and IP protocol of each bridge tunnel kind.
struct brtunnel_kind {
    int32_t cmd;    // tunnel kind of the receiving head
    int32_t proto;  // IP protocol
};

constexpr brtunnel_kind headOf(int32_t kind) {
    switch (kind) {
    case kBridgeVxlan: return {kTunVxlan, 17};
    case kBridgePckoudp: return {kTunPckoudp, 17};
    case kBridgeSreth: return {kTunSreth, 143};
    case kBridgeEtherip: return {kTunEtherip, 97};
    case kBridgeEoip: return {kTunEoip, 47};
    default: return {0, 0};
    }
}

// Where each kind's tokens sit (0: the kind has no such token).
struct layout {
    int32_t kind;
    int local, far, neigh, vrf, tunif;
    int lport, fport, instance;
};

constexpr layout kVxlan{kBridgeVxlan, 4, 5, 6, 8, 9, 10, 11, 7};
constexpr layout kPckoudp{kBridgePckoudp, 4, 5, 8, 9, 10, 6, 7, 0};
constexpr layout kEtherip{kBridgeEtherip, 4, 5, 6, 7, 8, 0, 0, 0};
constexpr layout kEoip{kBridgeEoip, 4, 5, 6, 8, 9, 0, 0, 7};
constexpr layout kSreth{kBridgeSreth, 4, 5, 6, 7, 8, 0, 0, 0};

// Tokens 2 and 3: the bridge and the remote MAC, the entry's key.
void readKey(cmd_args& a, bridge_entry& e) {
    e.bridge = a.num(2);
    unsigned char mac[6] = {};
    a.mac(3, mac);
    e.macHigh = int32_t(get16(mac, 0));
    e.macLow = get32(mac, 2);
}

void storeBridge(cmd_args& a, const bridge_entry& e) {
    if (a.del) del(bridge_table, e);
    else add(bridge_table, e);
}

void storeTunnel(cmd_args& a, bool v6, const layout& l) {
    bridge_entry e{};
    readKey(a, e);
    e.kind = l.kind;
    e.ipVersion = v6 ? 2 : 1;
    readTunnelAddr(a, v6, l.local, e.srcAddr);
    readTunnelAddr(a, v6, l.far, e.trgAddr);
    e.nexthop = a.num(l.neigh);
    if (l.lport) e.srcPort = a.num(l.lport);
    if (l.fport) e.trgPort = a.num(l.fport);
    if (l.instance) e.instance = a.num(l.instance);
    const brtunnel_kind k = headOf(l.kind);
    const int32_t tunif = a.num(l.tunif);
    vrf2rib_entry* v = v6 ? vrf6(a.num(l.vrf)) : vrf4(a.num(l.vrf));
    storeBridge(a, e);
    // The head sees the far end as source.
    if (v6) {
        tunnel6_entry t{};
        t.srcPort = e.trgPort;
        t.trgPort = e.srcPort;
        for (int i = 0; i < 4; i++) {
            t.srcAddr[i] = e.trgAddr[i];
            t.trgAddr[i] = e.srcAddr[i];
        }
        t.proto = k.proto;
        t.cmd = k.cmd;
        t.aclport = tunif;
        if (a.del) del(v->tunnels, t);
        else add(v->tunnels, t);
    } else {
        tunnel4_entry t{};
        t.srcPort = e.trgPort;
        t.trgPort = e.srcPort;
        t.srcAddr = e.trgAddr[0];
        t.trgAddr = e.srcAddr[0];
        t.proto = k.proto;
        t.cmd = k.cmd;
        t.aclport = tunif;
        if (a.del) del(v->tunnels, t);
        else add(v->tunnels, t);
    }
}

// bridgesrv4/6: bridge, MAC, (ignored), neighbour, address. Ethernet in
// IP protocol 143 from and to the one address; the receive side is the
// SRv6 bridge-service route.
void bridgeSrv(cmd_args& a, bool v6) {
    bridge_entry e{};
    readKey(a, e);
    e.kind = kBridgeSreth;
    e.ipVersion = v6 ? 2 : 1;
    e.nexthop = a.num(5);
    readTunnelAddr(a, v6, 6, e.srcAddr);
    std::memcpy(e.trgAddr, e.srcAddr, sizeof e.trgAddr);
    storeBridge(a, e);
}

}  // namespace

verdict bridgeTunnel(frame& f, const bridge_entry& to) {
    const int P = f.ethPos;
    const int32_t kind = rd(to.kind);
    const brtunnel_kind k = headOf(kind);
    if (!k.cmd) return drop(P + 2, reason::bridge);
    int ethPos = P, frameLen = f.frameLen, ethertype = f.curEthertype;
    encap e{f.ctx, f.buf, f.ctx->macs, &ethPos, &frameLen, &ethertype, k.proto};
    // The complete Ethernet frame starts 12 bytes before the ethertype.
    if (!headroom(e, 14)) return drop(P + 2, reason::no_headroom);
    std::memcpy(f.buf + P - 12, f.ctx->macs, 12);
    ethPos = P - 14;
    unsigned char* b = f.buf;
    switch (kind) {
    case kBridgeVxlan:
        if (!headroom(e, 8)) return drop(P + 2, reason::no_headroom);
        put32(b, ethPos - 6, 0x08000000);  // flags: network identifier valid
        put32(b, ethPos - 2, (uint32_t(rd(to.instance)) & 0xFFFFFF) << 8);
        ethPos -= 8;
        break;
    case kBridgeEtherip:
        if (!headroom(e, 2)) return drop(P + 2, reason::no_headroom);
        put16(b, ethPos, 0x3000);  // version 3
        ethPos -= 2;
        break;
    case kBridgeEoip: {
        const int len = f.end() - (P - 12);
        if (!headroom(e, 8)) return drop(P + 2, reason::no_headroom);
        if (len > 0xFFFF) return drop(P + 2, reason::too_big);
        // GRE with key present, version 1, protocol 0x6400, the length of
        // the Ethernet frame; the tunnel id goes low byte first.
        const int h = ethPos - 6;
        put32(b, h, 0x20016400);
        put16(b, h + 4, uint32_t(len));
        const uint32_t id = uint32_t(rd(to.instance));
        put8(b, h + 6, id & 0xFF);
        put8(b, h + 7, (id >> 8) & 0xFF);
        ethPos -= 8;
        break;
    }
    default:
        break;  // Ethernet in UDP and in IP protocol 143: no header of their own
    }
    if (k.proto == 17 && !pushUdp(e, uint32_t(rd(to.srcPort)), uint32_t(rd(to.trgPort))))
        return drop(P + 2, headroom(e, 8) ? reason::too_big : reason::no_headroom);
    uint32_t src[4], dst[4];
    for (int i = 0; i < 4; i++) {
        src[i] = rd(to.srcAddr[i]);
        dst[i] = rd(to.trgAddr[i]);
    }
    if (!pushIp(e, rd(to.ipVersion), src, dst, k.proto))
        return drop(P + 2, headroom(e, 40) ? reason::too_big : reason::no_headroom);
    f.ethPos = ethPos;
    return toNeigh(f, rd(to.nexthop), uint32_t(ethertype));
}

verdict decapBridge(frame& f, int32_t cmd, int L, int32_t port) {
    switch (cmd) {
    case kTunVxlan:
        // Flags and network identifier are not compared: the addresses and
        // ports chose the tunnel.
        if (!f.has(L, 16)) return truncated(L);
        return inner(f, port, L + 14, 0x6558);
    case kTunPckoudp:
        if (!f.has(L, 8)) return truncated(L);
        return inner(f, port, L + 6, 0x6558);
    case kTunEtherip:
        if (!f.has(L, 2)) return truncated(L);
        return inner(f, port, L, 0x6558);
    case kTunEoip: {
        if (!f.has(L, 8)) return truncated(L);
        if (get16(f.buf, L + 2) != 0x6400) return undeliverable(L);
        const int len = int(get16(f.buf, L + 4));
        if (len > f.end() - (L + 8)) return undeliverable(L);
        f.frameLen = L + 8 + len - kFrameStart;
        return inner(f, port, L + 6, 0x6558);
    }
    case kTunSreth:
        return inner(f, port, L - 2, 0x6558);
    default:
        return drop(L, reason::tunnel);
    }
}

void cmd_bridgevxlan4(cmd_args& a) { storeTunnel(a, false, kVxlan); }
void cmd_bridgevxlan6(cmd_args& a) { storeTunnel(a, true, kVxlan); }
void cmd_bridgepckoudp4(cmd_args& a) { storeTunnel(a, false, kPckoudp); }
void cmd_bridgepckoudp6(cmd_args& a) { storeTunnel(a, true, kPckoudp); }
void cmd_bridgeetherip4(cmd_args& a) { storeTunnel(a, false, kEtherip); }
void cmd_bridgeetherip6(cmd_args& a) { storeTunnel(a, true, kEtherip); }
void cmd_bridgeeoip4(cmd_args& a) { storeTunnel(a, false, kEoip); }
void cmd_bridgeeoip6(cmd_args& a) { storeTunnel(a, true, kEoip); }
void cmd_bridgesreth4(cmd_args& a) { storeTunnel(a, false, kSreth); }
void cmd_bridgesreth6(cmd_args& a) { storeTunnel(a, true, kSreth); }
void cmd_bridgesrv4(cmd_args& a) { bridgeSrv(a, false); }
void cmd_bridgesrv6(cmd_args& a) { bridgeSrv(a, true); }

}  // namespace zelko
