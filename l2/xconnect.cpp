// Cross-connects, the monitor copy and security group tags.
//
// A cross-connect carries every frame of a port, received MACs included,
// under two labels to the pseudowire peer; the label entry of the same
// command brings the peer's frames back out of the port. The monitor mirrors
// one frame in monitorSample to another port, cut to monitorTrunc bytes.
// The SGT metadata header (ethertype 0x8909) is read on ports with sgttag
// and written on the way out of them.
#include "l2/xconnect.h"

#include <cstring>

#include "core/context.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "core/portcmd.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tunnels/encap.h"

namespace zelko {

namespace {

constexpr int kMacs = 12;
constexpr int kSgtHeader = 8;  // 0x8909, version, length, option type, tag
constexpr uint32_t kSgtEthertype = 0x8909;
constexpr uint32_t kSgtFixed = 0x01010001;  // version 1, length 1, option type 1

}  // namespace

// Mode 3: the whole Ethernet frame under the outer and inner label.
verdict xconnect_stage(frame& f) {
    port2vrf_entry& e = *f.portEntry;
    packet_context& ctx = *f.ctx;
    std::memcpy(ctx.macs, f.buf + kFrameStart, kMacs);
    int ethertype = f.curEthertype;
    encap pw{&ctx, f.buf, ctx.macs, &f.ethPos, &f.frameLen, &ethertype, 0};
    if (!pushPseudowire(pw, uint32_t(rd(e.target)), uint32_t(rd(e.target2)))) return drop(f, reason::no_headroom);
    return toNeigh(f, rd(e.nexthop), 0x8847);
}

// sgttag: the frame must carry the metadata header; its tag becomes the
// frame's and the frame goes on from the ethertype behind it.
verdict sgt_stage(frame& f) {
    const int e = f.ethPos;
    unsigned char* b = f.buf;
    if (!f.has(e, kSgtHeader + 2) || get16(b, e) != kSgtEthertype || get32(b, e + 2) != kSgtFixed)
        return drop(f, reason::sgt_missing);
    f.ctx->sgt = int32_t(get16(b, e + 6));
    f.ethPos = e + kSgtHeader;
    f.curEthertype = int32_t(get16(b, f.ethPos));
    return proceed();
}

// The copy shows the frame as it entered this port, from its ethertype on,
// behind the received MACs.
verdict monitor_stage(frame& f) {
    port2vrf_entry& e = *f.portEntry;
    const uint32_t n = uint32_t(rd(e.monitorCount));
    wr(e.monitorCount, int32_t(n + 1));
    // A sample of 0 or below thins nothing out: every frame is mirrored.
    const int32_t sample = rd(e.monitorSample);
    if (sample > 1 && n % uint32_t(sample) != 0) return proceed();

    packet_context& ctx = *f.ctx;
    if (!readySpare(ctx)) return drop(f, reason::no_spare_buffer);
    int len = f.end() - f.ethPos;
    // A truncation below 1 cuts nothing; a cut still keeps the ethertype.
    const int32_t trunc = rd(e.monitorTrunc);
    if (trunc > 0 && len > trunc) len = trunc < 2 ? 2 : trunc;
    if (len < 2) return proceed();
    const int32_t to = rd(e.monitorPort);
    const int ethertype = f.curEthertype;
    const unsigned char* from = f.buf + f.ethPos;
    std::memcpy(ctx.macs, f.buf + kFrameStart, kMacs);
    if (!nested(ctx, [&](packet_context& copy) {
            std::memcpy(copy.bufs[4] + kFrameStart, from, size_t(len));
            send2subif(&copy, to, kFrameStart, len, ethertype);
        }))
        return drop(f, reason::no_spare_buffer);
    return proceed();
}

// On the way out of a port with sgttag: the metadata header in front of
// the frame's ethertype, carrying the low 16 bits of the frame's tag.
bool sgt_push(egress& g) {
    const int e = *g.ethPos - kSgtHeader;
    if (e - kMacs < 0) return true;
    unsigned char* b = g.ctx->bufs[4];
    put16(b, e, kSgtEthertype);
    put32(b, e + 2, kSgtFixed);
    put16(b, e + 6, uint32_t(g.ctx->sgt) & 0xFFFF);
    *g.ethPos = e;
    *g.ethertype = int(kSgtEthertype);
    return false;
}

// ---- commands ---------------------------------------------------------------

void cmd_xconnect(cmd_args& a) {
    mpls_entry back{};
    back.label = a.num(6);
    back.cmd = kLabelPwPort;
    back.port = a.num(2);
    const int32_t outer = a.num(5), inner = a.num(7);
    if (a.del) {
        removePort(back.port);
        storeLabel(a, back);
        return;
    }
    // Labels outside 20 bits would leave as other labels.
    if (!labelFits(outer) || !labelFits(inner) || !labelFits(back.label)) return;
    port2vrf_entry* e = portEntryOf(back.port);
    wr(e->nexthop, a.num(4));
    wr(e->target, outer);
    wr(e->target2, inner);
    setMode(*e, 3, 0, 0);
    storeLabel(a, back);
}

void cmd_monitor(cmd_args& a) {
    port2vrf_entry* e = portEntryOf(a.num(2));
    wr(e->monitorSample, a.num(6));
    wr(e->monitorTrunc, a.num(7));
    wr(e->monitorPort, a.del ? -1 : a.num(3));
}

void cmd_sgttag(cmd_args& a) { wr(portEntryOf(a.num(2))->sgttag, a.del ? 0 : 1); }
void cmd_sgtset(cmd_args& a) { wr(portEntryOf(a.num(2))->sgtset, a.del ? -1 : a.num(3)); }

}  // namespace zelko
