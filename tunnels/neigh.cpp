// Next-hop rewrite: count the frame on its neighbour, take the neighbour's
// MACs, apply the pseudowire interface's features, build the kind's headers
// in the headroom and leave through the neighbour's port.
//
// Neighbour records may be rewritten by the command thread while frames use
// them, so every field is read once, relaxed; a frame may see a neighbour
// half old and half new, never torn memory.
#include "core/pipeline.h"
#include "core/port.h"
#include "tunnels/neighcmd.h"
#include "tunnels/outer.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

// Bytes the egress needs in front of the ethertype for the MAC addresses.
constexpr int kMacRoom = 12;

// True when n more bytes can be pushed in front of ethPos and the MACs still
// fit before them.
inline bool room(int ethPos, int n) { return ethPos - n - kMacRoom >= 0; }

// Every frame to a neighbour takes its MACs: unrolled, twelve loads and
// twelve stores and no loop.
inline void copyMacs(unsigned char* to, const unsigned char* dmac, const unsigned char* smac) {
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) to[i] = rd(dmac[i]);
#pragma GCC unroll 6
    for (int i = 0; i < 6; i++) to[6 + i] = rd(smac[i]);
}

// Label i (1-based) of a label-stack neighbour.
inline uint32_t stackLabel(const neigh_entry& n, int i) {
    if (i == 1) return uint32_t(rd(n.trgPort));
    if (i == 2) return uint32_t(rd(n.srcPort));
    if (i <= 6) return rd(n.srcAddr[i - 3]);
    return rd(n.trgAddr[i - 7]);
}

}  // namespace

bool encapPppoe(unsigned char* buf, int* ethPos, int frameLen, int* ethertype, uint32_t session) {
    uint32_t proto = pppProto(uint32_t(*ethertype));
    if (!proto) return false;
    bool bridged = *ethertype == 0x6558;
    int p = *ethPos;
    if (!room(p, (bridged ? 2 : 0) + 8)) return false;
    if (bridged) {
        // RFC 3518 bridged-frame header: no flags, MAC type 1 (802.3).
        put16(buf, p, 0x0001);
        p -= 2;
    }
    put16(buf, p, proto);
    // The session payload runs from the PPP protocol field to the frame end;
    // it has to fit the 16-bit length field.
    int len = kFrameStart + frameLen - p;
    if (len < 2 || len > 0xFFFF) return false;
    p -= 6;
    put8(buf, p, 0x11);  // version 1, type 1
    put8(buf, p + 1, 0x00);  // session data
    put16(buf, p + 2, session & 0xFFFF);
    put16(buf, p + 4, uint32_t(len));
    p -= 2;
    put16(buf, p, 0x8864);
    *ethPos = p;
    *ethertype = 0x8864;
    return true;
}

bool encapPwhe(unsigned char* buf, unsigned char* macs, int* ethPos, int* ethertype, const neigh_entry& n) {
    int e = *ethPos;
    // Inner MACs (12), two labels (8), the outer ethertype (2).
    if (!room(e, 22)) return false;
    // The inner Ethernet frame becomes complete: MACs, its own ethertype,
    // payload; the labels go in front of it.
    std::memcpy(buf + e - 12, macs, 12);
    int top = e - 12;
    top -= 4;
    put32(buf, top, labelEntry(uint32_t(rd(n.trgPort)), true, 255));
    top -= 4;
    put32(buf, top, labelEntry(uint32_t(rd(n.srcPort)), false, 255));
    top -= 2;
    put16(buf, top, 0x8847);
    *ethPos = top;
    *ethertype = 0x8847;
    copyMacs(macs, n.outerDmac, n.outerSmac);
    return true;
}

bool encapLabels(unsigned char* buf, int* ethPos, int* ethertype, const neigh_entry& n) {
    int count = int32_t(rd(n.session));
    if (count < 1) return true;
    if (count > kMaxNeighLabels) count = kMaxNeighLabels;
    int e = *ethPos;
    if (!room(e, 4 * count)) return false;
    // Over an MPLS frame the new labels continue the existing stack.
    bool bottom = *ethertype != 0x8847;
    // Label 1 sits next to the payload, over the old ethertype slot.
    int pos = e + 2;
    for (int i = 1; i <= count; i++) {
        pos -= 4;
        put32(buf, pos, labelEntry(stackLabel(n, i), i == 1 && bottom, 255));
    }
    pos -= 2;
    put16(buf, pos, 0x8847);
    *ethPos = pos;
    *ethertype = 0x8847;
    return true;
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT void send2neigh(packet_context* ctx, neigh_entry* neigh, int ethPos, int frameLen, int ethertype) {
    sendNeigh(ctx, neigh, nullptr, ethPos, frameLen, ethertype);
}

void zelko::sendNeigh(packet_context* ctx, neigh_entry* neigh, port2vrf_entry* known, int ethPos, int frameLen,
                      int ethertype) {
    count(neigh->pack, neigh->byte, frameLen);
    unsigned char* buf = ctx->bufs[4];
    // The ethertype has to lie inside a frame that lies inside the buffer.
    if (!buf || frameLen < 0 || frameLen > ZELKO_BUF_SIZE - kFrameStart || ethPos < 0 ||
        ethPos + 2 > kFrameStart + frameLen)
        return;

    copyMacs(ctx->macs, neigh->dmac, neigh->smac);

    int32_t port = rd(neigh->port);
    int32_t aclport = rd(neigh->aclport);
    // The entry the route's egress features found serves the port too when
    // the neighbour has one port for both (its key tells whose it is).
    port2vrf_entry* out = known && aclport == port && rd(known->port) == port ? known : nullptr;
    if (aclport != port && macsec_apply(ctx, aclport, &ethPos, &frameLen, &ethertype) != 0) return;
    // The features may have taken or moved the frame.
    buf = ctx->bufs[4];
    if (!buf) return;

    bool ok;
    switch (rd(neigh->cmd)) {
    case kNeighPlain:
        ok = true;
        break;
    case kNeighPppoe:
        ok = encapPppoe(buf, &ethPos, frameLen, &ethertype, rd(neigh->session));
        break;
    case kNeighPwhe:
        ok = encapPwhe(buf, ctx->macs, &ethPos, &ethertype, *neigh);
        break;
    case kNeighLabels:
        ok = encapLabels(buf, &ethPos, &ethertype, *neigh);
        break;
    case kNeighPppwhe:
        ok = encapPppoe(buf, &ethPos, frameLen, &ethertype, rd(neigh->session)) &&
             encapPwhe(buf, ctx->macs, &ethPos, &ethertype, *neigh);
        break;
    case kNeighGre:
    case kNeighL2tp:
    case kNeighIpip:
    case kNeighAmt:
    case kNeighGtp:
    case kNeighL3tp:
    case kNeighTmux:
        ok = encapTunnel(buf, &ethPos, frameLen, &ethertype, *neigh);
        break;
    default:
        // The encrypted tunnel heads (kinds 6 to 8) have no builder yet;
        // anything else is not a neighbour kind.
        ok = false;
        break;
    }
    if (!ok) return;
    sendSubif(ctx, port, out, ethPos, frameLen, ethertype);
}
