// Flooding and replication: one copy per member of a flood list.
//
// Each copy is built in the context's spare buffer, behind the headers its
// member asks for, and sent from a shifted context, so the caller's frame
// stays as it is and a buffer the host keeps is replaced before the next
// member. When no spare buffer can be had the flooding stops there.
#include "core/flood.h"

#include <cstring>

#include "core/context.h"
#include "core/pipeline.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tunnels/neigh.h"

namespace zelko {

namespace {

constexpr int kLabel = 4;
constexpr int kBier = 40;          // BIER header with a 256-bit bit string
constexpr int kBitString = 8;      // offset of the bit string in it
constexpr uint32_t kMpls = 0x8847;

// What a member puts in front of the copied part, after the ethertype.
int headerBytes(int32_t kind) {
    switch (kind) {
        case kFloodPort:
        case kFloodNeigh:
            return 0;
        case kFloodLabel:
        case kFloodBierMask:
            return kLabel;
        case kFloodBierEncap:
            return kLabel + kBier;
        case kFloodBierVpn:
            return kLabel + kBier + kLabel;
        default:
            return -1;
    }
}

uint32_t labelEntry(int32_t label, int labelBits) {
    return uint32_t(label) << 12 | (uint32_t(labelBits) & 0xFFF);
}

// A BIER header of this router as ingress: nibble 0101, version 0,
// bit-string length code 3 (256 bits), entropy 0, the payload's protocol,
// the BFIR id and the member's bit string.
void putBier(unsigned char* c, int at, int proto, const flood_member& m) {
    put32(c, at, 0x50300000);
    c[at + 4] = 0;
    c[at + 5] = uint8_t(proto);
    put16(c, at + 6, uint32_t(m.bfir) & 0xFFFF);
    for (int w = 0; w < 8; w++) put32(c, at + kBitString + 4 * w, m.mask[w]);
}

// Builds member m's copy of from[0..len) in ctx's frame buffer (ethertype at
// 512) and sends it; a BIER copy left with no bit is not sent.
void sendCopy(packet_context& ctx, const flood_member& m, neigh_entry* n, const unsigned char* from, int len,
              int ethertype, int labelBits) {
    unsigned char* c = ctx.bufs[4];
    const int hdr = kFrameStart + 2;
    switch (m.kind) {
        case kFloodPort:
            put16(c, kFrameStart, uint32_t(ethertype));
            std::memcpy(c + hdr, from, size_t(len));
            std::memcpy(ctx.macs, m.dmac, 6);
            std::memcpy(ctx.macs + 6, m.smac, 6);
            return send2subif(&ctx, m.target, kFrameStart, len + 2, ethertype);
        case kFloodNeigh:
            put16(c, kFrameStart, uint32_t(ethertype));
            std::memcpy(c + hdr, from, size_t(len));
            return send2neigh(&ctx, n, kFrameStart, len + 2, ethertype);
        case kFloodLabel:
        case kFloodBierMask: {
            put16(c, kFrameStart, kMpls);
            put32(c, hdr, labelEntry(m.label, labelBits));
            std::memcpy(c + hdr + kLabel, from, size_t(len));
            if (m.kind == kFloodBierMask) {
                // Only the bits reached through this neighbour go on.
                uint32_t any = 0;
                const int bits = hdr + kLabel + kBitString;
                for (int w = 0; w < 8; w++) {
                    uint32_t v = get32(c, bits + 4 * w) & m.mask[w];
                    put32(c, bits + 4 * w, v);
                    any |= v;
                }
                if (!any) return;
            }
            return send2neigh(&ctx, n, kFrameStart, len + 2 + kLabel, int(kMpls));
        }
        case kFloodBierEncap: {
            put16(c, kFrameStart, kMpls);
            put32(c, hdr, labelEntry(m.label, labelBits));
            putBier(c, hdr + kLabel, ethertype == 0x0800 ? 4 : 6, m);
            std::memcpy(c + hdr + kLabel + kBier, from, size_t(len));
            return send2neigh(&ctx, n, kFrameStart, len + 2 + kLabel + kBier, int(kMpls));
        }
        case kFloodBierVpn: {
            put16(c, kFrameStart, kMpls);
            put32(c, hdr, labelEntry(m.label, labelBits));
            putBier(c, hdr + kLabel, 2, m);
            put32(c, hdr + kLabel + kBier, labelEntry(m.label2, labelBits));
            std::memcpy(c + hdr + 2 * kLabel + kBier, from, size_t(len));
            return send2neigh(&ctx, n, kFrameStart, len + 2 + 2 * kLabel + kBier, int(kMpls));
        }
        default:
            return;
    }
}

}  // namespace

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void doFlood(packet_context* ctx, sorted_table* list, int pos, int frameLen, int ethertype,
                          int labelBits) {
    // Called from a frame, this keeps that frame's mark; called on its own
    // (a host, a benchmark) it marks the copies as a frame of their own.
    FrameGuard held;
    const unsigned char* buf = ctx ? ctx->bufs[4] : nullptr;
    if (!buf || !list || frameLen < 0 || frameLen > kMaxFrameLen) return;
    const int end = kFrameStart + frameLen;
    if (pos < 0 || pos > end) return;
    const int len = end - pos;
    const unsigned char* from = buf + pos;

    tableView members = viewOf(*list);
    for (int i = 0; i < members.count; i++) {
        const auto& m = *reinterpret_cast<const flood_member*>(members.at(i));
        if (!readySpare(*ctx)) return;
        const int hdr = headerBytes(m.kind);
        if (hdr < 0 || 2 + hdr + len > kMaxFrameLen) continue;
        // A BIER copy needs a received bit string to mask, an encapsulation
        // an IP packet to name.
        if (m.kind == kFloodBierMask && len < kBier) continue;
        if (m.kind == kFloodBierEncap && ethertype != 0x0800 && ethertype != 0x86DD) continue;
        neigh_entry* n = nullptr;
        if (m.kind != kFloodPort &&
            !(n = static_cast<neigh_entry*>(lookupDirect(neigh_table, kDirectNeigh, m.target))))
            continue;
        nested(*ctx, [&](packet_context& inner) { sendCopy(inner, m, n, from, len, ethertype, labelBits); });
    }
}
