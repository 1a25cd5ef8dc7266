// The ingress pipeline: entry counting, packet-out from the controller, the
// port stage, the ethertype dispatch, re-entry and the exits.
//
// A frame is followed by one frame record; every stage reads and moves it and
// returns a verdict. The loop below performs the verdicts, so drops are
// counted and punts are built in one place, and a decapsulation re-enters the
// port stage by going round the loop.
#include "core/pipeline.h"

#include <cstring>

#include "core/context.h"
#include "core/drops.h"
#include "core/port.h"
#include "ip/pass.h"
#include "ip/policer.h"
#include "l2/vlanrx.h"
#include "tables/retire.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

// Header positions (ethPos + 2) the dispatch accepts. Every decapsulation
// moves the header on, so this is what ends re-entry.
constexpr int kMinHeader = 128;
constexpr int kMaxHeader = 1024;

constexpr int kMinEthernet = 14;  // two MACs and an ethertype
constexpr int kPackoutHeader = 18;  // output port, two MACs, ethertype
constexpr int kPuntHeader = 16;  // port, two MACs (the ethertype is the frame's)

// The port whose counter record the frame's drop pair is in: the receiving
// port, unless the frame runs nested in another's context (a hairpin), which
// counts it in the outer frame's record.
int statPort(const frame& f) {
    const iface_stat* st = f.ctx->stat;
    int port = f.rxPort;
    if (port >= 0 && port < ZELKO_MAX_PORTS && acquire(ifaceStat[port]) == st) return port;
    if (st)
        for (int p = 0; p < dataPortCount(); p++)
            if (acquire(ifaceStat[p]) == st) return p;
    return port;
}

void dropFrame(frame& f, int pos, reason why) {
    int len = f.end() - pos;
    if (len < 0) len = 0;
    countRx(f, &iface_stat::drop, len);
    countDrop(statPort(f), why, len);
}

// To the controller: the port the frame is processed as, the received MACs,
// then the frame as it entered that port.
void puntFrame(frame& f) {
    packet_context& ctx = *f.ctx;
    int at = f.entryPos - kPuntHeader;
    if (at < 0 || !f.has(f.entryPos, 2)) return dropFrame(f, f.entryPos, reason::truncated);
    std::memcpy(ctx.macs, f.buf + kFrameStart, 12);
    std::memcpy(f.buf + f.entryPos - 12, ctx.macs, 12);
    put32(f.buf, at, uint32_t(f.curPort));
    sendFrame(ctx, 4, at, f.end() - at, rd(cpuPort));
}

// The punt budget is shared by every packet thread and refilled by the
// counter thread; it is exhausted only once negative, so a refill to 10
// lets 11 punts through.
bool takePunt() {
    int32_t left = rd(punts);
    if (left < 0) return false;
    wr(punts, left - 1);
    return true;
}

verdict policeIn(frame& f, int32_t id) {
    int32_t key[3] = {0, 5, id};
    auto* p = static_cast<policer_entry*>(lookup(policer_table, key));
    if (!p) return drop(f, reason::policer_in);
    int64_t avail = rd(p->avail);
    if (avail < 1) return drop(f, reason::policer_in);
    wr(p->avail, avail - (f.end() - (f.entryPos + 2)));
    return proceed();
}

// Inlined into the frame loop, its one caller: the port stage hands over
// with next::dispatch rather than calling it.
[[gnu::always_inline]] inline verdict dispatch(frame& f) {
    const int hdr = f.ethPos + 2;
    if (hdr < kMinHeader || hdr > kMaxHeader) return drop(f, reason::header_position);
    port2vrf_entry* e = f.portEntry;
    const int len = f.frameLen;
    const int32_t type = f.curEthertype;
    // The common ethertypes first, each told by one compare; the others
    // only after them.
    if (type == 0x0800) [[likely]] {
        if (!e) return drop(f, reason::no_port_entry);
        if (rd(e->cmd) != 1) return drop(f, reason::port_mode);
        countRx(f, &iface_stat::rxIpv4, len);
        return ipv4Receive(f, rd(e->vrf), hdr);
    }
    if (type == 0x86DD) {
        if (!e) return drop(f, reason::no_port_entry);
        if (rd(e->cmd) != 1) return drop(f, reason::port_mode);
        countRx(f, &iface_stat::rxIpv6, len);
        return ipv6_stage(f, rd(e->vrf), hdr);
    }
    if (type == 0x8847) {
        if (!e) return drop(f, reason::no_port_entry);
        if (!rd(e->mplspack)) return drop(f, reason::mpls_disabled);
        countRx(f, &iface_stat::rxMpls, len);
        return mpls_stage(f, hdr);
    }
    if (type == 0x8100) {
        countRx(f, &iface_stat::rxVlan, len);
        return vlanReceive(f);
    }
    switch (type) {
        case 0x8842:
            if (!e) return drop(f, reason::no_port_entry);
            countRx(f, &iface_stat::rxPolka, len);
            return polka_stage(f, hdr);
        case 0x894F:
            if (!e) return drop(f, reason::no_port_entry);
            if (!rd(e->nshpack)) return drop(f, reason::nsh_disabled);
            countRx(f, &iface_stat::rxNsh, len);
            return nsh_stage(f, hdr);
        case 0x8864:
            countRx(f, &iface_stat::rxPppoe, len);
            return pppoe_stage(f, hdr);
        case 0x6558:
            if (!e) return drop(f, reason::no_port_entry);
            countRx(f, &iface_stat::rxBridged, len);
            if (rd(e->cmd) != 2) return drop(f, reason::port_mode);
            return bridged_stage(f, hdr, rd(e->bridge));
        case 0x0806:  // ARP
        case 0x88CC:  // LLDP
        case 0x88E5:  // MACsec
        case 0x8863:  // PPPoE discovery
        case 0x8809:  // slow protocols (LACP)
            return punt();
        default:
            // An 802.3 length field: LLC frames (STP, IS-IS) for the controller.
            return type < 0x05DC ? punt() : puntLimited();
    }
}

// The per-port steps before the mode: input policer, MACsec, SGT, monitor.
// Out of line: a port with none of them is told by one test.
[[gnu::noinline]] verdict portSteps(frame& f, port2vrf_entry* e) {
    verdict v;
    if (int32_t id = rd(e->ratein)) {
        if ((v = policeIn(f, id)).what() != next::proceed) return v;
    }
    if (rd(e->macsecEthertype)) {
        if ((v = macsec_stage(f)).what() != next::proceed) return v;
    }
    if (rd(e->sgttag)) {
        if ((v = sgt_stage(f)).what() != next::proceed) return v;
    }
    int32_t sgt = rd(e->sgtset);
    if (sgt >= 0) f.ctx->sgt = sgt;
    if (rd(e->monitorPort) >= 0) {
        if ((v = monitor_stage(f)).what() != next::proceed) return v;
    }
    return proceed();
}

verdict toDispatch() { return verdict::make(next::dispatch, reason::internal, 0); }

// Runs at first entry and at every re-entry as the port curPort; ends in
// the ethertype dispatch (next::dispatch) or in a verdict of its own.
verdict portStage(frame& f) {
    f.entryPos = f.ethPos;
    if (!f.has(f.ethPos, 2)) return drop(f.ethPos, reason::truncated);
    f.curEthertype = int32_t(get16(f.buf, f.ethPos));
    auto* e = static_cast<port2vrf_entry*>(lookupDirect(port2vrf_table, kDirectPort, f.curPort));
    f.portEntry = e;
    if (!e) return toDispatch();

    // sgtset and monitorPort are -1 when unset: their AND is negative only
    // when both are.
    if ((rd(e->ratein) | rd(e->macsecEthertype) | rd(e->sgttag)) != 0 || (rd(e->sgtset) & rd(e->monitorPort)) >= 0) {
        verdict v = portSteps(f, e);
        if (v.what() != next::proceed) return v;
    }

    // Routing and settings-only ports, most of them, by one compare.
    const int32_t cmd = rd(e->cmd);
    if (uint32_t(cmd) <= 1) [[likely]]
        return toDispatch();
    switch (cmd) {
        case 2:
            return f.curEthertype == 0x6558 ? toDispatch() : bridge_stage(f, rd(e->bridge), f.buf + kFrameStart);
        case 3:
            return xconnect_stage(f);
        case 4:
            return loconnifc_stage(f);
        case 5:
            return loconnnei_stage(f);
        case 6:
            return nshconn_stage(f);
        default:
            return drop(f, reason::port_mode);
    }
}

// A frame from the controller: output port, the MACs and the ethertype of
// the frame to send. It leaves as it came, without the port word and
// without egress port features.
void packetOut(frame& f) {
    packet_context& ctx = *f.ctx;
    if (f.frameLen < kPackoutHeader) return dropFrame(f, kFrameStart, reason::truncated);
    const int macs = kFrameStart + 4;
    ctx.hash = get32(f.buf, macs) ^ get32(f.buf, macs + 4) ^ get32(f.buf, macs + 8);
    ctx.sgt = -1;
    std::memcpy(ctx.macs, f.buf + macs, 12);
    sendSubif(&ctx, int32_t(get32(f.buf, kFrameStart)), nullptr, macs + 12, f.frameLen, int(get16(f.buf, macs + 12)));
}

void toNeighbour(frame& f, int32_t id) {
    const bool found = f.neigh && f.neighId == id;
    neigh_entry* n = found ? f.neigh : static_cast<neigh_entry*>(lookupDirect(neigh_table, kDirectNeigh, id));
    if (!n) return dropFrame(f, f.ethPos + 2, reason::no_neighbour);
    sendNeigh(f.ctx, n, found ? f.outEntry : nullptr, f.ethPos, f.frameLen, f.curEthertype);
}

}  // namespace

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void processDataPacket(packet_context* ctx, int frameLen, int port) {
    // Table memory retired while this frame runs outlives it, even if the
    // thread is preempted for longer than the grace time.
    FrameGuard held;
    countFrame();
    frame f{};
    f.ctx = ctx;
    f.buf = ctx->bufs[4];
    f.frameLen = frameLen;
    f.rxPort = port;
    f.passes = kPassBudget;
    // A length the buffer cannot hold (or no buffer at all) breaks the host's
    // side of the contract: nothing of it is read, it is counted as dropped.
    if (!f.buf || frameLen < 0 || frameLen > kMaxFrameLen) {
        f.frameLen = 0;
        return dropFrame(f, kFrameStart, reason::bad_length);
    }
    countRx(f, &iface_stat::rx, frameLen);
    if (port == rd(cpuPort)) return packetOut(f);

    ctx->hash = 0;
    ctx->sgt = 0;
    f.curPort = port;
    f.ethPos = kEthPos;
    if (frameLen < kMinEthernet) return dropFrame(f, kFrameStart, reason::truncated);

    // Every way round again spends the frame's pass budget (reenter() and
    // the stages that loop), so this ends.
    for (;;) {
        verdict v = portStage(f);
        while (v.what() == next::dispatch) v = dispatch(f);
        switch (v.what()) {
            case next::reenter:
                continue;
            case next::done:
                return;
            case next::drop:
                return dropFrame(f, v.pos(), v.why());
            case next::puntLimited:
                if (!takePunt()) return dropFrame(f, f.ethPos + 2, reason::punt_budget);
                return puntFrame(f);
            case next::punt:
                return puntFrame(f);
            case next::neigh:
                return toNeighbour(f, v.id());
            case next::port:
                return sendSubif(ctx, v.id(), nullptr, f.ethPos, f.frameLen, f.curEthertype);
            case next::dispatch:
            case next::proceed:
                // Only port-stage steps proceed; at the top it means a stage
                // lost track of the frame.
                return dropFrame(f, f.ethPos + 2, reason::internal);
        }
        return dropFrame(f, f.ethPos + 2, reason::internal);
    }
}
