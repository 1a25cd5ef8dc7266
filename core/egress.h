// Egress through a port or subinterface, inline for the senders of every
// frame (send2subif, send2neigh): the port levels' features, VLAN tags,
// bundle member or hairpin, MAC addresses, and the host's sendPack.
#pragma once

#include <cstring>

#include "core/context.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "l2/bundle.h"
#include "l2/vlan.h"

namespace zelko {

constexpr int kEgressMacs = 12;

// Pushes one 802.1Q tag (TPID 0x8100, priority and DEI 0) in front of the
// ethertype at ethPos, leaving room for the MAC addresses in front of it.
inline bool pushTag(packet_context& ctx, unsigned char* buf, int& ethPos, int32_t vlan) {
    if (ethPos - 4 < kEgressMacs) return false;
    ctx.hash ^= uint32_t(vlan);
    put16(buf, ethPos - 2, uint32_t(vlan));
    put16(buf, ethPos - 4, 0x8100);
    ethPos -= 4;
    return true;
}

// Member slot of a bundle: the flow hash folded to four bits, so one flow
// always takes one member.
inline int bundleSlot(uint32_t hash) {
    uint32_t h = (hash & 0xFFFF) ^ (hash >> 16);
    h = (h & 0xFF) ^ (h >> 8);
    return int((h & 0xF) ^ (h >> 4));
}

// The frame turns around and is received again on `port`, from a copy in a
// spare buffer so that the sender's frame stays as it is.
void hairpin(packet_context& ctx, int port, int ethPos, int frameLen);

// The features of a port level that has any, in their order. Out of line:
// most ports have none, and the frame's positions stay in registers.
int applyFeatures(packet_context* ctx, port2vrf_entry& e, int* ethPos, int* frameLen, int* ethertype);

// Runs for every port level a frame leaves through. Non-zero: the frame is
// discarded.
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
    auto* e = static_cast<port2vrf_entry*>(lookupDirect(port2vrf_table, kDirectPort, port));
    return e ? portFeatures(ctx, *e, ethPos, frameLen, ethertype) : 0;
}

// send2subif: `known` is the entry of `port` when the caller has it.
[[gnu::always_inline]] inline void egressSend(packet_context* ctx, int port, port2vrf_entry* known, int ethPos,
                                              int frameLen, int ethertype) {
    unsigned char* buf = ctx->bufs[4];
    // The ethertype must lie inside the frame and leave room for the MACs
    // (frameLen within 0..kMaxFrameLen and ethPos within kEgressMacs..end - 2, each
    // as one unsigned compare).
    if (!buf || uint32_t(frameLen) > uint32_t(kMaxFrameLen) ||
        uint32_t(ethPos - kEgressMacs) > uint32_t(kFrameStart + frameLen - 2 - kEgressMacs))
        return;
    if (known ? portFeatures(ctx, *known, ethPos, frameLen, ethertype)
              : portLevel(ctx, port, ethPos, frameLen, ethertype))
        return;

    if (auto* v = static_cast<vlanout_entry*>(lookupDirect(vlanout_table, kDirectVlanout, port))) {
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

    if (auto* b = static_cast<bundle_entry*>(lookupDirect(bundle_table, kDirectBundle, port))) {
        int32_t member = rd(b->members[bundleSlot(ctx->hash)]);
        count(b, b->pack, b->byte, frameLen);
        if (ethPos < kEgressMacs) return;
        if (rd(b->kind) == 2) return hairpin(*ctx, member, ethPos, frameLen);
        if (portLevel(ctx, member, ethPos, frameLen, ethertype)) return;
        port = member;
    }

    if (ethPos < kEgressMacs) return;
    std::memcpy(buf + ethPos - kEgressMacs, ctx->macs, kEgressMacs);
    const int start = ethPos - kEgressMacs;
    sendFrame(*ctx, 4, start, kFrameStart + frameLen - start, port);
}

}  // namespace zelko
