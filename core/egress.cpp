// Egress through a port or subinterface: the port levels' features, VLAN
// tags, bundle member or hairpin, MAC addresses, and the host's sendPack.
#include <cstring>

#include "core/context.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "l2/bundle.h"
#include "l2/vlan.h"

namespace zelko {

namespace {

constexpr int kMacs = 12;

// Pushes one 802.1Q tag (TPID 0x8100, priority and DEI 0) in front of the
// ethertype at ethPos, leaving room for the MAC addresses in front of it.
bool pushTag(packet_context& ctx, unsigned char* buf, int& ethPos, int32_t vlan) {
    if (ethPos - 4 < kMacs) return false;
    ctx.hash ^= uint32_t(vlan);
    put16(buf, ethPos - 2, uint32_t(vlan));
    put16(buf, ethPos - 4, 0x8100);
    ethPos -= 4;
    return true;
}

// Member slot of a bundle: the flow hash folded to four bits, so one flow
// always takes one member.
int bundleSlot(uint32_t hash) {
    uint32_t h = (hash & 0xFFFF) ^ (hash >> 16);
    h = (h & 0xFF) ^ (h >> 8);
    return int((h & 0xF) ^ (h >> 4));
}

// The frame turns around and is received again on `port`, from a copy in a
// spare buffer so that the sender's frame stays as it is.
void hairpin(packet_context& ctx, int port, int ethPos, int frameLen) {
    unsigned char* buf = ctx.bufs[4];
    const int start = ethPos - kMacs;
    const int len = kFrameStart + frameLen - start;
    if (len > kMaxFrameLen) return;
    std::memcpy(buf + start, ctx.macs, kMacs);
    nested(ctx, [&](packet_context& inner) {
        std::memcpy(inner.bufs[4] + kFrameStart, buf + start, size_t(len));
        processDataPacket(&inner, len, port);
    });
}

}  // namespace

}  // namespace zelko

using namespace zelko;

namespace {

// The features of a port level that has any, in their order. Out of line:
// most ports have none, and the frame's positions stay in registers.
[[gnu::noinline]] int applyFeatures(packet_context* ctx, port2vrf_entry& e, int* ethPos, int* frameLen,
                                    int* ethertype) {
    egress g{ctx, e, ethPos, frameLen, ethertype};
    if (rd(e.rateout) && police_out(g)) return 1;
    if (rd(e.sgttag) && sgt_push(g)) return 1;
    if (rd(e.macsecEthertype) && macsec_push(g)) return 1;
    return 0;
}

// Inlined: it runs for every port level a frame leaves through. Non-zero:
// the frame is discarded.
[[gnu::always_inline]] inline int portFeatures(packet_context* ctx, port2vrf_entry& e, int& ethPos, int& frameLen,
                                               int& ethertype) {
    // Controller packet-outs leave exactly as the controller built them.
    if (ctx->sgt < 0) return 0;
    if ((rd(e.rateout) | rd(e.sgttag) | rd(e.macsecEthertype)) == 0) return 0;
    int pos = ethPos, len = frameLen, type = ethertype;
    int gone = applyFeatures(ctx, e, &pos, &len, &type);
    ethPos = pos;
    frameLen = len;
    ethertype = type;
    return gone;
}

[[gnu::always_inline]] inline int portLevel(packet_context* ctx, int port, int& ethPos, int& frameLen, int& ethertype) {
    if (ctx->sgt < 0) return 0;
    port2vrf_entry* e = findWord<port2vrf_entry>(port2vrf_table, port);
    return e ? portFeatures(ctx, *e, ethPos, frameLen, ethertype) : 0;
}

}  // namespace

ZELKO_EXPORT int macsec_apply(packet_context* ctx, int port, int* ethPos, int* frameLen, int* ethertype) {
    return portLevel(ctx, port, *ethPos, *frameLen, *ethertype);
}

ZELKO_EXPORT void send2subif(packet_context* ctx, int port, int ethPos, int frameLen, int ethertype) {
    countFrame();
    sendSubif(ctx, port, nullptr, ethPos, frameLen, ethertype);
}

void zelko::sendSubif(packet_context* ctx, int port, port2vrf_entry* known, int ethPos, int frameLen, int ethertype) {
    unsigned char* buf = ctx->bufs[4];
    // The ethertype must lie inside the frame and leave room for the MACs
    // (frameLen within 0..kMaxFrameLen and ethPos within kMacs..end - 2, each
    // as one unsigned compare).
    if (!buf || uint32_t(frameLen) > uint32_t(kMaxFrameLen) ||
        uint32_t(ethPos - kMacs) > uint32_t(kFrameStart + frameLen - 2 - kMacs))
        return;
    if (known ? portFeatures(ctx, *known, ethPos, frameLen, ethertype)
              : portLevel(ctx, port, ethPos, frameLen, ethertype))
        return;

    if (vlanout_entry* v = findWord<vlanout_entry>(vlanout_table, port)) {
        if (!pushTag(*ctx, buf, ethPos, rd(v->vlan))) return;
        ethertype = 0x8100;
        if (int32_t outer = rd(v->outerVlan); outer > 0) {
            if (portLevel(ctx, rd(v->outerSubif), ethPos, frameLen, ethertype)) return;
            if (!pushTag(*ctx, buf, ethPos, outer)) return;
            ethertype = 0x8100;
        }
        port = rd(v->port);
        count(v, v->pack, v->byte, frameLen);
        if (portLevel(ctx, port, ethPos, frameLen, ethertype)) return;
    }

    if (bundle_entry* b = findWord<bundle_entry>(bundle_table, port)) {
        int32_t member = rd(b->members[bundleSlot(ctx->hash)]);
        count(b, b->pack, b->byte, frameLen);
        if (ethPos < kMacs) return;
        if (rd(b->kind) == 2) return hairpin(*ctx, member, ethPos, frameLen);
        if (portLevel(ctx, member, ethPos, frameLen, ethertype)) return;
        port = member;
    }

    if (ethPos < kMacs) return;
    std::memcpy(buf + ethPos - kMacs, ctx->macs, kMacs);
    const int start = ethPos - kMacs;
    sendFrame(*ctx, 4, start, kFrameStart + frameLen - start, port);
}
