// Bridging: the entry points (a bridging port, ethertype 0x6558 on one, and
// the pseudowire and SRv6 ends that name a bridge), the switching between
// known MAC addresses, and the bridge entry commands.
//
// The data plane never learns and never floods: an unknown source or
// destination goes to the controller, which installs the entries.
#include "l2/bridge.h"

#include <cstring>

#include "control/command.h"
#include "core/pipeline.h"
#include "ip/forward.h"
#include "ip/route.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tables/tree.h"
#include "tunnels/encap.h"

namespace zelko {

namespace {

constexpr int kMacs = 12;

// {bridge, MAC bytes 2..5, bytes 0..1} of the six MAC bytes at m.
bridge_entry* findMac(int32_t bridge, const unsigned char* m, uint32_t& hash) {
    const uint32_t low = get32(m, 2), high = get16(m, 0);
    hash ^= low ^ high;
    return static_cast<bridge_entry*>(lookupTriple(bridge_table, bridge, int32_t(low), int32_t(high)));
}

}  // namespace

// Placeholder until the bridge tunnels land with their builders.
[[gnu::weak]] verdict bridgeTunnel(frame& f, const bridge_entry&) { return drop(f, reason::not_supported); }

namespace {

// Both addresses known: the frame goes where the destination entry says.
verdict bridgeSwitch(frame& f, int32_t bridge) {
    packet_context& ctx = *f.ctx;
    const unsigned char* macs = ctx.macs;
    bridge_entry* from = findMac(bridge, macs + 6, ctx.hash);
    if (!from) return punt();
    count(from, from->rxPack, from->rxByte, f.frameLen);
    bridge_entry* to = findMac(bridge, macs, ctx.hash);
    if (!to) return punt();
    count(to, to->txPack, to->txByte, f.frameLen);

    unsigned char* b = f.buf;
    const int e = f.ethPos;
    switch (rd(to->kind)) {
        case kBridgePort:
            return toPort(f, rd(to->port), get16(b, e));
        case kBridgeVpls: {
            int ethertype = int(get16(b, e));
            encap pw{&ctx, b, ctx.macs, &f.ethPos, &f.frameLen, &ethertype, 0};
            if (!pushPseudowire(pw, uint32_t(rd(to->label1)), uint32_t(rd(to->label2))))
                return drop(f, reason::no_headroom);
            return toNeigh(f, rd(to->nexthop), 0x8847);
        }
        case kBridgeRouted:
            if (e - kMacs - 2 < 0) return drop(f, reason::no_headroom);
            std::memcpy(b + e - kMacs, macs, kMacs);
            f.ethPos = e - kMacs - 2;
            return toNeigh(f, rd(to->nexthop), 0x6558);
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            return bridgeTunnel(f, *to);
        default:
            return drop(f, reason::bridge);
    }
}

}  // namespace

// Every entry point ends here. A frame that arrived on the bridging port
// itself (its MACs are the received ones) is the one whose IP passes the
// port's bridged-IP filter; the Ethernet frames carried inside 0x6558, a
// pseudowire or an SRv6 SID are switched as they are.
verdict bridge_stage(frame& f, int32_t bridge, const unsigned char* macs) {
    const bool received = macs == f.buf + kFrameStart;
    if (macs != f.ctx->macs) std::memcpy(f.ctx->macs, macs, kMacs);
    if (!f.has(f.ethPos, 2)) return drop(f.ethPos, reason::truncated);
    if (received && (f.curEthertype == 0x0800 || f.curEthertype == 0x86DD)) {
        verdict v = bridgedIp(f);
        if (v.what() != next::proceed) return v;
    }
    return bridgeSwitch(f, bridge);
}

// Ethertype 0x6558 on a bridging port: a complete Ethernet frame at pos.
verdict bridged_stage(frame& f, int pos, int32_t bridge) {
    if (!f.has(pos, kMacs + 2)) return drop(pos, reason::truncated);
    f.ethPos = pos + kMacs;
    f.curEthertype = int32_t(get16(f.buf, f.ethPos));
    return bridge_stage(f, bridge, f.buf + pos);
}

// ---- commands ---------------------------------------------------------------

namespace {

bridge_entry macOf(cmd_args& a, int32_t kind) {
    bridge_entry e{};
    e.bridge = a.num(2);
    unsigned char m[6] = {};
    a.mac(3, m);
    e.macLow = get32(m, 2);
    e.macHigh = int32_t(get16(m, 0));
    e.kind = kind;
    return e;
}

void store(cmd_args& a, const bridge_entry& e) {
    if (a.del) del(bridge_table, e);
    else add(bridge_table, e);
}

}  // namespace

void cmd_bridgemac(cmd_args& a) {
    bridge_entry e = macOf(a, kBridgePort);
    e.port = a.num(4);
    store(a, e);
}

void cmd_routedmac(cmd_args& a) {
    bridge_entry e = macOf(a, kBridgeRouted);
    e.nexthop = a.num(4);
    store(a, e);
}

// Labels outside 20 bits would leave as other labels: such a line changes
// nothing (a delete needs only the key).
void cmd_bridgevpls(cmd_args& a) {
    bridge_entry e = macOf(a, kBridgeVpls);
    e.nexthop = a.num(5);
    e.label1 = a.num(6);
    e.label2 = a.num(7);
    if (!a.del && !(labelFits(e.label1) && labelFits(e.label2))) return;
    store(a, e);
}

void cmd_bridgelabel(cmd_args& a) {
    mpls_entry e{};
    e.label = a.num(3);
    e.cmd = kLabelPwBridge;
    e.port = a.num(2);
    storeLabel(a, e);
}

// An SRv6 local SID whose inner Ethernet frame is bridged.
void cmd_bridgesrv(cmd_args& a) {
    route6_entry r{};
    r.msk = 128;
    a.ipv6(4, r.addr);
    r.cmd = kRouteSidBridge;
    r.target[0] = uint32_t(a.num(2));
    vrf2rib_entry* v = vrf6(a.num(3));
    if (a.del) tree_del(&v->routes, &r);
    else tree_add(&v->routes, &r);
}

}  // namespace zelko
